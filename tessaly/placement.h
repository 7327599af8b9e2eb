// Where a settings form opens: over the caller's window when that window's geometry
// is usable, else in the right half of the screen; always inside the screen's work area.
#pragma once

class QWidget;

namespace tessaly {

struct FormBounds {
    int left = 0;
    int top = 0;
    int height = 0;
    int width = 0;
    bool operator==(const FormBounds&) const = default;
};

// The bounds for a form asked to open at left/top with height/width, on a screen of
// screenWidth by screenHeight pixels. Positions are relative to the screen's origin.
FormBounds formBounds(int left, int top, int height, int width, int screenWidth,
                      int screenHeight);

// The forms' frame: a sizeable tool window (a utility window to the window manager)
// with a title and a close box.
void useToolWindowFrame(QWidget& form);

// Bounds that fit an area of areaWidth by areaHeight are kept; others are moved into it,
// and made smaller where they are larger than the area.
FormBounds fitInArea(FormBounds bounds, int areaWidth, int areaHeight);

// Applies formBounds, then fitInArea, to `form` against the available geometry of the
// primary screen. The bounds are those of the framed window: its frame, once the window
// manager has drawn one, is taken out of the size.
void placeForm(QWidget& form, int left, int top, int height, int width);

// `content` in a frameless scroll area that fills the form: it scrolls where the form is
// given less room than it needs, so the form can take any accepted size.
QWidget* scrolling(QWidget* content);

}  // namespace tessaly
