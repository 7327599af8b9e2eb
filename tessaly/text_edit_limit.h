// Text between the forms' widgets and the hive: UTF-8 both ways, and edits that take no
// more than the program reads.
#pragma once

#include <QString>
#include <cstddef>
#include <string>

class QLineEdit;

namespace tessaly {

inline QString fromUtf8(const std::string& s) { return QString::fromStdString(s); }
inline std::string toUtf8(const QString& s) { return s.toStdString(); }

// Cuts what the user types into `edit` to at most `chars` characters and `bytes` bytes of
// UTF-8, never inside a character, keeping the cursor where it was, and says so in a tip at
// the edit. Texts set by the program are left as they are.
void limitTyping(QLineEdit* edit, std::size_t bytes, int chars = 32767);

}  // namespace tessaly
