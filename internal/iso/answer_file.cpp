/*
 * Turns an answer-file template into the final autounattend.xml through a chain of literal
 * substitutions and regex rewrites, each working on the previous result. updateXML runs them in a
 * fixed order: product name and resolution, language and locale tags, user name, passwords,
 * edition, product key, and last the shared-folder command. Request values pass through
 * escapeXMLText, sanitizeUsername or encodeUTF16B64 before they are inserted. replaceMatches is
 * the regex engine behind every rewrite that needs a pattern rather than an exact string. A
 * substitution whose template text is absent leaves the input unchanged.
 */
#include "internal/iso/answer_file.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <functional>
#include <vector>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace iso {
namespace {

// Replaces every match of re with what fn makes of its groups (group 0 is
// the whole match). The replacement is literal text: nothing in it is taken
// for a group reference.
std::string replaceMatches(std::string_view text, const RE2& re,
                           const std::function<std::string(const std::vector<re2::StringPiece>&)>& fn) {
  // Slot 0 receives the whole match and slots 1..N the capturing groups, so fn can index a group
  // by its number in the pattern.
  std::vector<re2::StringPiece> groups(1 + re.NumberOfCapturingGroups());
  std::string out;
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(text, pos, text.size(), RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) {
    // RE2 reports the match as a view into text, so its offset is recovered by pointer difference;
    // start is never below pos, so the substring before it is valid.
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = start + groups[0].size();
    out.append(text.substr(pos, start - pos));
    out.append(fn(groups));
    // Without the one-character step, an empty match would be found again at the same position
    // forever. Example: pattern x* on "ab" yields fn, a, fn, b, fn, from empty matches at 0, at 1
    // and at the end; the <= in the loop condition allows the last one.
    if (end == start) {
      // An empty match: keep the next character and search after it.
      if (end < text.size()) out.push_back(text[end]);
      pos = end + 1;
    } else {
      pos = end;
    }
  }
  // After an empty match at the very end, pos is text.size()+1, so the tail is appended only while
  // pos still points inside text.
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// The lambda captures literal by reference and is called only during this call, while literal is
// alive.
std::string replaceMatches(std::string_view text, const RE2& re, const std::string& literal) {
  return replaceMatches(text, re, [&](const std::vector<re2::StringPiece>&) { return literal; });
}

// Case-insensitive, so "EN-US" and "en-us" both count and leave the template's en-US tags as they
// are.
bool isEnUS(std::string_view v) { return base::toLower(v) == "en-us"; }

// Only a to z change; the bytes of multi-byte UTF-8 sequences pass through, so non-ASCII letters
// keep their case.
std::string toUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The character ranges XML 1.0 permits: surrogates, U+FFFE, U+FFFF and the C0 controls other than
// tab, newline and carriage return are rejected.
bool allowedInXML(uint32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

// Appended in place of each rejected character or byte.
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

}  // namespace

std::string escapeXMLText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = base::decodeRune(text, i);
    // A zero length is taken as a byte that starts no valid sequence, so exactly one byte is
    // replaced and skipped; "\xFF\xFF" gives two replacement characters.
    if (n == 0) {
      out.append(kReplacementChar);
      ++i;
      continue;
    }
    switch (r) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      case '\'': out.append("&#39;"); break;
      case '\t': out.append("&#x9;"); break;
      case '\n': out.append("&#xA;"); break;
      case '\r': out.append("&#xD;"); break;
      default:
        if (allowedInXML(r)) {
          // The input bytes are copied as they are, so a multi-byte character keeps its original
          // encoding.
          out.append(text.substr(i, n));
        } else {
          out.append(kReplacementChar);
        }
    }
    i += n;
  }
  return out;
}

std::string sanitizeUsername(std::string_view name) {
  std::string out;
  // Works on single bytes, so every byte of a non-ASCII character is dropped: "José" becomes
  // "Jos". The result can be empty, and updateXML then keeps the template's name.
  for (char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' ||
                c == '!' || c == '.' || c == '_' || c == '-';
    if (keep) out.push_back(c);
  }
  return out;
}

std::string encodeUTF16B64(std::string_view text) {
  std::string units;
  units.reserve(text.size() * 2);
  // Each 16-bit unit is written low byte first, which gives UTF-16 little-endian.
  auto put = [&](uint32_t u) {
    units.push_back(static_cast<char>(u & 0xFF));
    units.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = base::decodeRune(text, i);
    // Invalid UTF-8 consumes one input byte and yields one U+FFFD unit.
    if (n == 0) {
      r = 0xFFFD;
      n = 1;
    }
    // A character above U+FFFF splits into a surrogate pair: for U+1F600, v = 0xF600, the high
    // unit is 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
    if (r >= 0x10000) {
      uint32_t v = r - 0x10000;
      put(0xD800 + (v >> 10));
      put(0xDC00 + (v & 0x3FF));
    } else {
      put(r);
    }
    i += n;
  }
  // Base64 needs four characters for each started group of three bytes: "é" gives 2 unit bytes, so
  // 4*((2+2)/3) = 4 characters, "6QA=".
  std::string out(4 * ((units.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(units.data()), static_cast<int>(units.size()));
  // The returned count excludes the NUL that EVP_EncodeBlock writes; resizing makes the length
  // match it, which is zero for empty input.
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string replaceSharedFolderCommand(std::string_view xml, const Request& req) {
  std::string command;
  // Without a UID the element is still replaced, by a command that only leaves a remark, so the
  // template's link to its own SMB host never runs.
  if (req.QuoravelUID.empty()) {
    command = "cmd /C rem Quoravel Files link skipped because the user identity is unavailable";
  } else {
    command = fmt::format(
        "powershell.exe -NoLogo -NoProfile -NonInteractive -Command \"$p=Join-Path $env:USERPROFILE "
        "'Desktop\\QuoravelFiles.lnk'; $s=(New-Object -ComObject WScript.Shell).CreateShortcut($p); "
        "$s.TargetPath='\\\\file.{}\\{}'; $s.Save()\"",
        req.QuoravelBoxDomain, req.QuoravelUID);
  }
  // The whole element whose command links the desktop folder Shared to the
  // Data share of the template's SMB host.
  static const RE2 sharedFolder(R"(<CommandLine>[^<]*\\Desktop\\Shared[^<]*\\\\[^<\\]+\\Data[^<]*</CommandLine>)");
  // The command is escaped once, which turns its quotes into &#34; and &#39;. The literal overload
  // inserts it verbatim, so the backslashes of the UNC path are never read as group references.
  return replaceMatches(xml, sharedFolder, "<CommandLine>" + escapeXMLText(command) + "</CommandLine>");
}

std::string updateXML(std::string_view xml, std::string_view culture, const Request& req) {
  // Each replaceAll matches exact template text, so the resolution tags change only where the
  // template holds 1920 and 1080.
  std::string out = base::replaceAll(xml, ">Windows for Docker<", ">Glassdeck for Docker<");
  out = base::replaceAll(out, "<VerticalResolution>1080</VerticalResolution>",
                   fmt::format("<VerticalResolution>{}</VerticalResolution>", req.Height));
  out = base::replaceAll(out, "<HorizontalResolution>1920</HorizontalResolution>",
                   fmt::format("<HorizontalResolution>{}</HorizontalResolution>", req.Width));

  // An empty culture or any casing of en-US leaves the UI language alone.
  if (!culture.empty() && !isEnUS(culture)) {
    out = base::replaceAll(out, "<UILanguage>en-US</UILanguage>",
                     fmt::format("<UILanguage>{}</UILanguage>", escapeXMLText(culture)));
  }
  // Region and keyboard fall back to culture when unset. Culture fr-FR alone rewrites all five
  // language tags, while culture en-US with region de-DE changes only UserLocale and SystemLocale.
  std::string_view region = req.Region.empty() ? culture : std::string_view(req.Region);
  if (!region.empty() && !isEnUS(region)) {
    std::string r = escapeXMLText(region);
    out = base::replaceAll(out, "<UserLocale>en-US</UserLocale>", fmt::format("<UserLocale>{}</UserLocale>", r));
    out = base::replaceAll(out, "<SystemLocale>en-US</SystemLocale>", fmt::format("<SystemLocale>{}</SystemLocale>", r));
  }
  std::string_view keyboard = req.Keyboard.empty() ? culture : std::string_view(req.Keyboard);
  if (!keyboard.empty() && !isEnUS(keyboard)) {
    std::string k = fmt::format("<InputLocale>{}</InputLocale>", escapeXMLText(keyboard));
    out = base::replaceAll(out, "<InputLocale>en-US</InputLocale>", k);
    // Both template spellings of the US input locale receive the same value, whichever one the
    // template uses.
    out = base::replaceAll(out, "<InputLocale>0409:00000409</InputLocale>", k);
  }

  // Only these characters survive, so the name needs no escaping here.
  std::string user = sanitizeUsername(req.Username);
  // An empty sanitized name keeps the template's account name Docker in all five places.
  if (!user.empty()) {
    out = base::replaceAll(out, "-name \"Docker\"", fmt::format("-name \"{}\"", user));
    out = base::replaceAll(out, "<Name>Docker</Name>", fmt::format("<Name>{}</Name>", user));
    out = base::replaceAll(out, "where name=\"Docker\"", fmt::format("where name=\"{}\"", user));
    out = base::replaceAll(out, "<FullName>Docker</FullName>", fmt::format("<FullName>{}</FullName>", user));
    out = base::replaceAll(out, "<Username>Docker</Username>", fmt::format("<Username>{}</Username>", user));
  }

  // The two encodings differ only in the suffix appended before encoding: "secret" becomes
  // "secretPassword" or "secretAdministratorPassword".
  const std::string passwordEnc = encodeUTF16B64(req.Password + "Password");
  const std::string adminEnc = encodeUTF16B64(req.Password + "AdministratorPassword");
  // A plain value inside a Password element is an account password and takes
  // that encoding; Windows would reject the administrator form there.
  static const RE2 plainAccountPassword(R"((?s)(<Password>\s*)<Value>password</Value>)");
  // This must run before the replaceAll below, which rewrites every remaining placeholder in the
  // administrator form; in the reverse order, account passwords would get that form. Group 1 keeps
  // the original whitespace between the tags.
  out = replaceMatches(out, plainAccountPassword, [&](const std::vector<re2::StringPiece>& g) {
    return std::string(g[1]) + "<Value>" + passwordEnc + "</Value>";
  });
  out = base::replaceAll(out, "<Value>password</Value>", "<Value>" + adminEnc + "</Value>");
  // The values are encoded by now, so every PlainText flag is switched to false.
  out = base::replaceAll(out, "<PlainText>true</PlainText>", "<PlainText>false</PlainText>");
  static const RE2 emptyPassword(R"((?s)<Password>\s*<Value\s*/>)");
  // A self-closing empty value receives the encoded value with a fixed indentation, which replaces
  // whatever whitespace the pattern consumed.
  out = replaceMatches(out, emptyPassword, "<Password>\n          <Value>" + passwordEnc + "</Value>");
  static const RE2 emptyAdminPassword(R"((?s)<AdministratorPassword>\s*<Value\s*/>)");
  out = replaceMatches(out, emptyAdminPassword, "<AdministratorPassword>\n          <Value>" + adminEnc + "</Value>");

  // "PRO" is the configuration's default and a client edition: a Server
  // template keeps its own edition rather than name an image no Server ISO
  // holds ("SERVERPRO"). Server edition words still replace it.
  if (!req.Edition.empty() && toUpperASCII(base::trimSpace(req.Edition)) != "PRO") {
    // The edition is uppercased without trimming, so only an edition that is exactly CORE in some
    // casing becomes STANDARDCORE; "datacenter" yields SERVERDATACENTER. Only the literal
    // SERVERSTANDARD</Value> is rewritten.
    std::string edition = toUpperASCII(req.Edition);
    if (edition == "CORE") edition = "STANDARDCORE";
    out = base::replaceAll(out, "SERVERSTANDARD</Value>", "SERVER" + escapeXMLText(edition) + "</Value>");
  }

  if (!req.Key.empty()) {
    // The lazy match removes each ProductKey element separately, along with the whitespace after
    // it, instead of everything between the first opening tag and the last closing tag.
    static const RE2 productKey(R"((?s)<ProductKey>.*?</ProductKey>\s*)");
    out = replaceMatches(out, productKey, std::string());
    // One new ProductKey goes in before every </UserData>; a template without UserData ends up
    // with no key at all.
    out = base::replaceAll(out, "</UserData>",
                     fmt::format("  <ProductKey>\n          <Key>{}</Key>\n          <WillShowUI>OnError</WillShowUI>\n"
                                 "        </ProductKey>\n      </UserData>",
                                 escapeXMLText(req.Key)));
  }

  // This runs last, so the command it inserts passes through none of the earlier substitutions.
  return replaceSharedFolderCommand(out, req);
}

}  // namespace iso
