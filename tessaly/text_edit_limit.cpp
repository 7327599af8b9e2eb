/*
 * Attaches a handler that trims each user edit to both a character and a UTF-8 byte limit.
 */
#include "tessaly/text_edit_limit.h"

#include <QLineEdit>
#include <QToolTip>
#include <algorithm>

#include "tessaly/msn_values.h"

namespace tessaly {

void limitTyping(QLineEdit* edit, std::size_t bytes, int chars) {
    QObject::connect(edit, &QLineEdit::textEdited, edit, [edit, bytes, chars](const QString& t) {
        QString cut = t.left(chars);
        // Cutting between a surrogate pair's halves would leave half a character, so the lone high
        // half is dropped.
        if (!cut.isEmpty() && cut.back().isHighSurrogate()) cut.chop(1);
        cut = fromUtf8(cutText(toUtf8(cut), bytes));
        // Edits within both limits pass untouched; setText runs only after a cut.
        if (cut == t) return;
        const int cursor = edit->cursorPosition();
        edit->setText(cut);
        edit->setCursorPosition(std::min<int>(cursor, int(cut.size())));
        // Said where it was typed: a cut number would otherwise be saved as another caller.
        QToolTip::showText(edit->mapToGlobal(QPoint(0, edit->height())),
                           QString("Too long: this field holds at most %1 characters.")
                               .arg(std::min<std::size_t>(bytes, std::size_t(chars))),
                           edit);
    });
}

}  // namespace tessaly
