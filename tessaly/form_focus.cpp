/*
 * Reactivates the topmost modal form when a different window of this program, and no popup, is
 * active.
 */
#include "tessaly/form_focus.h"

#include <QApplication>
#include <QWidget>

namespace tessaly {

void keepActive(QWidget& form) {
    if (QApplication::activeModalWidget() != &form || QApplication::activePopupWidget()) return;
    const QWidget* active = QApplication::activeWindow();
    if (!active || active == &form) return;
    form.activateWindow();
}

}  // namespace tessaly
