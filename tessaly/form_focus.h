// The forms' once-a-second activation.
#pragma once

class QWidget;

namespace tessaly {

// Gives `form` the keyboard back when another window of this program holds it. Never
// from another program: with none of this program's windows active the user is working
// elsewhere (a window Lookup raised, a message E-Mail opened). Nor over a box or popup the
// form opened itself.
void keepActive(QWidget& form);

}  // namespace tessaly
