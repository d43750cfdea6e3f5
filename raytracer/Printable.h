#pragma once

#include <string>

// Text from files and command lines as it may be shown on a terminal: control bytes and bytes
// that are not part of valid UTF-8 become \xNN, so a message can neither move the cursor,
// change colours nor hide a character (a byte-order mark shows as \xEF\xBB\xBF). Printable
// ASCII and well-formed UTF-8 letters stay as they are. Line feeds are kept only when
// keep_newlines is set, for texts of several lines.
std::string printable(const std::string& text, bool keep_newlines = false);
