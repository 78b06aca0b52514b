// Patching of a dockur answer-file template into autounattend.xml. Pure text
// functions, used by the ISO service and its tests.
#pragma once

#include <string>
#include <string_view>

#include "internal/iso/iso.h"

namespace iso {

// The answer file from the template text, the culture code and the request
// (Width and Height already defaulted; Password already defaulted). Every
// inserted value is XML-escaped.
std::string updateXML(std::string_view xml, std::string_view culture, const Request& req);

// The text with every shared-folder command element (the mklink of the
// desktop folder Shared to a host's Data share) replaced by the file-share
// shortcut command, or a no-op command when QuoravelUID is empty. The UID and
// the box domain must have passed validateQuoravelFiles.
std::string replaceSharedFolderCommand(std::string_view xml, const Request& req);

// Keeps ASCII letters and digits and "@!._-".
std::string sanitizeUsername(std::string_view name);

// UTF-16 little-endian (surrogate pairs above U+FFFF; invalid UTF-8 as
// U+FFFD) in standard Base64 with padding.
std::string encodeUTF16B64(std::string_view text);

// XML character data: & < > as named references, both quotes, tab, newline
// and carriage return as numeric ones ("&#34;", "&#39;", "&#x9;", "&#xA;",
// "&#xD;"); characters XML cannot hold and invalid UTF-8 become U+FFFD.
std::string escapeXMLText(std::string_view text);

}  // namespace iso
