#include "tessaly/text_edit_limit.h"

#include <QLineEdit>
#include <algorithm>

#include "tessaly/msn_values.h"

namespace tessaly {

void limitTyping(QLineEdit* edit, std::size_t bytes, int chars) {
    QObject::connect(edit, &QLineEdit::textEdited, edit, [edit, bytes, chars](const QString& t) {
        QString cut = t.left(chars);
        if (!cut.isEmpty() && cut.back().isHighSurrogate()) cut.chop(1);
        cut = fromUtf8(cutText(toUtf8(cut), bytes));
        if (cut == t) return;
        const int cursor = edit->cursorPosition();
        edit->setText(cut);
        edit->setCursorPosition(std::min<int>(cursor, int(cut.size())));
    });
}

}  // namespace tessaly
