#include "tessaly/file_browse.h"

#include <QFileDialog>

namespace tessaly {

QString browseForFile(QWidget* parent, const QString& start, bool programs) {
    // A filter's name ends with its patterns in parentheses, so each shows them once.
    static constexpr const char* kProgramFilter = "Programs (*.exe *.com);;All files (*)";
    static constexpr const char* kBatchFilter = "Batch files (*.bat);;Scripts (*.sh)";
    QString selected = programs ? "All files (*)" : QString();
    return QFileDialog::getOpenFileName(parent, QString(), start,
                                        programs ? kProgramFilter : kBatchFilter,
                                        programs ? &selected : nullptr);
}

}  // namespace tessaly
