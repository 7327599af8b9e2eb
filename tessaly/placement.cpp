#include "tessaly/placement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QRect>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>

namespace tessaly {

namespace {

// Once the form is shown and the window manager has framed it, takes the frame out of
// the bounds, so the framed window covers exactly the bounds it was given.
class FrameFit : public QObject {
  public:
    FrameFit(QWidget& form, QRect bounds)
        : QObject(&form), form_(&form), bounds_(bounds), soon_(this), later_(this) {
        form.installEventFilter(this);
        // Timers of this object, not single shots: a pending single shot would outlive the
        // library that holds the code it calls.
        for (QTimer* t : {&soon_, &later_}) {
            t->setSingleShot(true);
            connect(t, &QTimer::timeout, this, [this] { fit(); });
        }
        soon_.setInterval(0);
        later_.setInterval(200);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (watched == form_ && e->type() == QEvent::Show) {
            // The frame is known only after the window manager has answered the mapping.
            soon_.start();
            later_.start();
        }
        return false;
    }

  private:
    void fit() {
        if (!form_ || !form_->windowHandle()) return;
        const QMargins frame = form_->windowHandle()->frameMargins();
        const QSize client(bounds_.width() - frame.left() - frame.right(),
                           bounds_.height() - frame.top() - frame.bottom());
        if (form_->size() != client) form_->resize(client.expandedTo(QSize(1, 1)));
        if (form_->pos() != bounds_.topLeft()) form_->move(bounds_.topLeft());
    }

    QPointer<QWidget> form_;
    QRect bounds_;
    QTimer soon_, later_;
};

}  // namespace

FormBounds formBounds(int left, int top, int height, int width, int screenWidth,
                      int screenHeight) {
    // The limits are inclusive: a window at left == W or top == H - 50 is accepted.
    const bool refused = left < 0 || left > screenWidth || top < 0 || top > screenHeight - 50 ||
                         height < 240 || width < 300;
    if (!refused) return {left, top, height, width};
    return {screenWidth / 2, 48, screenHeight - 64, screenWidth / 2 - 6};
}

FormBounds fitInArea(FormBounds b, int areaWidth, int areaHeight) {
    b.width = std::min(b.width, std::max(areaWidth, 1));
    b.height = std::min(b.height, std::max(areaHeight, 1));
    b.left = std::clamp(b.left, 0, std::max(areaWidth - b.width, 0));
    b.top = std::clamp(b.top, 0, std::max(areaHeight - b.height, 0));
    return b;
}

void useToolWindowFrame(QWidget& form) {
    form.setWindowFlags(Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
}

void placeForm(QWidget& form, int left, int top, int height, int width) {
    QRect area(0, 0, 800, 600);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        area = screen->availableGeometry();
    // The rule works in the coordinates of the usable area, whose origin need not be
    // the screen's corner when a panel sits at the left or top.
    const FormBounds b = fitInArea(formBounds(left - area.x(), top - area.y(), height, width,
                                              area.width(), area.height()),
                                   area.width(), area.height());
    const QRect bounds(b.left + area.x(), b.top + area.y(), b.width, b.height);
    // move() places the frame; the frame's size is taken out once it is known.
    form.move(bounds.topLeft());
    form.resize(bounds.size());
    new FrameFit(form, bounds);
}

QWidget* scrolling(QWidget* content) {
    auto* area = new QScrollArea(content->parentWidget());
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setWidget(content);
    return area;
}

}  // namespace tessaly
