/*
 * Tests for the answer-file helpers. Table tests pin the exact output of encodeUTF16B64,
 * escapeXMLText and sanitizeUsername, and the updateXML tests feed small template fragments and
 * compare the whole patched string. Each updateXML case starts from baseRequest, so the fields a
 * test leaves alone hold the defaulted resolution and password or their Request defaults. Each
 * fragment holds only the text under test, so the other substitutions find nothing to change, and
 * one expected string covers the whole output.
 */
#include "internal/iso/answer_file.h"

#include <gtest/gtest.h>

#include "internal/config/config.h"

namespace iso {
namespace {

// A request as Prepare hands it on: resolution and password defaulted.
Request baseRequest() {
  // Width, height and password are set because updateXML expects them already defaulted; the other
  // fields keep their Request defaults, so their substitutions are skipped when empty.
  Request r;
  r.Width = 1280;
  r.Height = 720;
  r.Password = "secret";
  return r;
}

// The default argument builds a fresh base request for each call.
std::string patch(std::string_view xml, std::string_view culture, const Request& req = baseRequest()) {
  return updateXML(xml, culture, req);
}

// Every en-US form the language substitutions look for, both InputLocale spellings included; cases
// that should change nothing expect this block back.
constexpr std::string_view kLanguageBlock =
    "<UILanguage>en-US</UILanguage><UserLocale>en-US</UserLocale><SystemLocale>en-US</SystemLocale>"
    "<InputLocale>en-US</InputLocale><InputLocale>0409:00000409</InputLocale>";

// Expected strings are the Base64 of the UTF-16LE bytes: "a\xFF" becomes 61 00 FD FF, encoded as
// YQD9/w==.
TEST(EncodeUTF16B64, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"secretPassword", "cwKqYQLVcjOfDYVGDMHfNNWSrqG6MD0CecNwAM=="},
      {"", ""},
      {"\xC3\xA9", "6QA="},               // U+00E9: one unit
      {"\xF0\x9F\x98\x80", "PdgA3g=="},   // U+1F600: surrogate pair D83D DE00
      {"a\xFF", "YQD9/w=="},              // an invalid byte counts as U+FFFD
  };
  // Streaming the input makes a failure show which case broke.
  for (const auto& c : cases) EXPECT_EQ(encodeUTF16B64(c.in), c.want) << c.in;
}

// Tab, newline and carriage return must come out as numeric references. The second check confirms
// that valid multi-byte characters are copied byte for byte.
TEST(EscapeXMLText, QuotesAndControlsAsNumericReferences) {
  EXPECT_EQ(escapeXMLText("a&b<c>d\"e'f\tg\nh\ri"), "a&amp;b&lt;c&gt;d&#34;e&#39;f&#x9;g&#xA;h&#xD;i");
  EXPECT_EQ(escapeXMLText("z\xC3\xA9\xF0\x9F\x98\x80"), "z\xC3\xA9\xF0\x9F\x98\x80");
  // Neither a control character nor a broken sequence may reach the file.
  EXPECT_EQ(escapeXMLText(std::string("x\x01y\xFFz", 5)), "x\xEF\xBF\xBDy\xEF\xBF\xBDz");
}

// "<x>&\"'" keeps only x. The last case shows that input made only of non-ASCII bytes sanitizes to
// an empty string.
TEST(SanitizeUsername, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Jane Doe", "JaneDoe"},
      {"Jos\xC3\xA9 M\xC3\xBCller", "JosMller"},
      {"a@b!c.d_e-f", "a@b!c.d_e-f"},
      {"<x>&\"'", "x"},
      {"\xC3\xA9\xC3\xA8", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeUsername(c.in), c.want) << c.in;
}

// The template's 1920x1080 is replaced by the request's 1024x768, and the organization text is
// rewritten.
TEST(UpdateXML, ResolutionAndProductName) {
  std::string_view xml =
      "<Organization>Windows for Docker</Organization>"
      "<HorizontalResolution>1920</HorizontalResolution><VerticalResolution>1080</VerticalResolution>";
  Request req = baseRequest();
  req.Width = 1024;
  req.Height = 768;
  EXPECT_EQ(patch(xml, "en-US", req),
            "<Organization>Glassdeck for Docker</Organization>"
            "<HorizontalResolution>1024</HorizontalResolution><VerticalResolution>768</VerticalResolution>");
}

// The first three cases leave the block unchanged: en-US in any casing, or no culture, region or
// keyboard at all. In the zh-CN case the keyboard 0409:00000409 is not en-US, so both InputLocale
// tags take that value while the other three follow the culture. The last case checks that region
// and keyboard are escaped.
TEST(UpdateXML, LanguageSettings) {
  struct Case {
    std::string culture, region, keyboard, want;
  } cases[] = {
      {"en-us", "", "", std::string(kLanguageBlock)},
      {"EN-US", "", "", std::string(kLanguageBlock)},
      {"", "", "", std::string(kLanguageBlock)},
      {"zh-CN", "", "0409:00000409",
       "<UILanguage>zh-CN</UILanguage><UserLocale>zh-CN</UserLocale><SystemLocale>zh-CN</SystemLocale>"
       "<InputLocale>0409:00000409</InputLocale><InputLocale>0409:00000409</InputLocale>"},
      {"en-US", "de-DE", "", 
       "<UILanguage>en-US</UILanguage><UserLocale>de-DE</UserLocale><SystemLocale>de-DE</SystemLocale>"
       "<InputLocale>en-US</InputLocale><InputLocale>0409:00000409</InputLocale>"},
      {"fr-FR", "", "",
       "<UILanguage>fr-FR</UILanguage><UserLocale>fr-FR</UserLocale><SystemLocale>fr-FR</SystemLocale>"
       "<InputLocale>fr-FR</InputLocale><InputLocale>fr-FR</InputLocale>"},
      {"en-US", "a<b", "x&y",
       "<UILanguage>en-US</UILanguage><UserLocale>a&lt;b</UserLocale><SystemLocale>a&lt;b</SystemLocale>"
       "<InputLocale>x&amp;y</InputLocale><InputLocale>x&amp;y</InputLocale>"},
  };
  for (const auto& c : cases) {
    Request req = baseRequest();
    req.Region = c.region;
    req.Keyboard = c.keyboard;
    // Every case patches the same block, so only culture, region and keyboard vary.
    EXPECT_EQ(patch(kLanguageBlock, c.culture, req), c.want) << c.culture << "/" << c.region << "/" << c.keyboard;
  }
}

// The second and third cases, a name that sanitizes to empty and an empty name, both leave Docker
// in place.
TEST(UpdateXML, UserNameInAllFivePlaces) {
  std::string_view xml =
      "-name \"Docker\" <Name>Docker</Name> where name=\"Docker\" <FullName>Docker</FullName> "
      "<Username>Docker</Username>";
  struct Case {
    std::string user, name;
  } cases[] = {{"Jos\xC3\xA9 Doe", "JosDoe"}, {"\xC3\xA9\xC3\xA8", "Docker"}, {"", "Docker"}};
  for (const auto& c : cases) {
    Request req = baseRequest();
    req.Username = c.user;
    std::string n = c.name;
    EXPECT_EQ(patch(xml, "en-US", req), "-name \"" + n + "\" <Name>" + n + "</Name> where name=\"" + n +
                                            "\" <FullName>" + n + "</FullName> <Username>" + n + "</Username>")
        << c.user;
  }
}

// Covers all four password forms. An empty administrator value and a plain administrator
// placeholder both get the administrator encoding. A plain placeholder inside Password keeps its
// original newline and indentation, and an empty Password value gets the account encoding with the
// fixed indentation. Every PlainText flag ends up false.
TEST(UpdateXML, PasswordEncodings) {
  // Expected values come from the function under test, whose output the EncodeUTF16B64 table pins.
  const std::string pw = encodeUTF16B64("secretPassword");
  const std::string admin = encodeUTF16B64("secretAdministratorPassword");
  std::string_view xml =
      "<AdministratorPassword>\n  <Value/>\n  <PlainText>true</PlainText></AdministratorPassword>"
      "<AdministratorPassword><Value>password</Value><PlainText>true</PlainText></AdministratorPassword>"
      "<Password>\n    <Value>password</Value></Password>"
      "<Password><Value /><PlainText>true</PlainText></Password>";
  EXPECT_EQ(patch(xml, "en-US"),
            "<AdministratorPassword>\n          <Value>" + admin +
                "</Value>\n  <PlainText>false</PlainText></AdministratorPassword>"
                "<AdministratorPassword><Value>" + admin + "</Value><PlainText>false</PlainText></AdministratorPassword>"
                "<Password>\n    <Value>" + pw + "</Value></Password>"
                "<Password>\n          <Value>" + pw + "</Value><PlainText>false</PlainText></Password>");
}

// The image selection of a Windows Server template.
constexpr std::string_view kServerImageInstall =
    "<ImageInstall>\n        <OSImage>\n          <InstallFrom>\n            <MetaData wcm:action=\"add\">\n"
    "              <Key>/IMAGE/NAME</Key>\n              <Value>Windows Server 2022 SERVERSTANDARD</Value>\n"
    "            </MetaData>\n          </InstallFrom>\n        </OSImage>\n      </ImageInstall>";

// Patching the bare SERVERSTANDARD</Value> isolates the edition step. "x<y" is uppercased before
// escaping, so the entity stays lowercase: X&lt;Y. The trimmed, case-insensitive PRO check also
// covers " pro ".
TEST(UpdateXML, Edition) {
  struct Case {
    std::string edition, want;
  } cases[] = {
      {"", "SERVERSTANDARD</Value>"},
      {"core", "SERVERSTANDARDCORE</Value>"},
      {"Core", "SERVERSTANDARDCORE</Value>"},
      {"datacenter", "SERVERDATACENTER</Value>"},
      {"STANDARD", "SERVERSTANDARD</Value>"},
      {"x<y", "SERVERX&lt;Y</Value>"},
      // The client default never names a Server image.
      {"PRO", "SERVERSTANDARD</Value>"},
      {" pro ", "SERVERSTANDARD</Value>"},
  };
  for (const auto& c : cases) {
    Request req = baseRequest();
    req.Edition = c.edition;
    EXPECT_EQ(patch("SERVERSTANDARD</Value>", "en-US", req), c.want) << c.edition;
  }
}

// Ties the PRO skip to the configuration default. The ASSERT stops the test when the default
// edition is not PRO, because the first expectation would then prove nothing.
TEST(UpdateXML, AServerTemplateKeepsItsEditionUnderTheDefault) {
  Request req = baseRequest();
  req.Edition = config::Default("/base").install.edition;  // what a workspace starts with
  ASSERT_EQ(req.Edition, "PRO");
  EXPECT_EQ(patch(kServerImageInstall, "en-US", req), kServerImageInstall);
  req.Edition = "datacenter";
  std::string datacenter(kServerImageInstall);
  // 14 is the length of SERVERSTANDARD, which the expected template swaps for SERVERDATACENTER.
  datacenter.replace(datacenter.find("SERVERSTANDARD"), 14, "SERVERDATACENTER");
  EXPECT_EQ(patch(kServerImageInstall, "en-US", req), datacenter);
}

// Both UserData blocks lose their old ProductKey, the empty one and OLD alike, and each gets a new
// one with the key escaped as AB&amp;CD. The first block's indentation survives because the
// removal takes only the whitespace after the old element. With an empty key nothing changes.
TEST(UpdateXML, ProductKeyReplacesEveryElement) {
  std::string_view xml =
      "<UserData>\n        <ProductKey>\n          <Key></Key>\n        </ProductKey>\n      </UserData>"
      "<UserData><ProductKey><Key>OLD</Key></ProductKey></UserData>";
  const std::string block =
      "  <ProductKey>\n          <Key>AB&amp;CD</Key>\n          <WillShowUI>OnError</WillShowUI>\n"
      "        </ProductKey>\n      </UserData>";
  Request req = baseRequest();
  req.Key = "AB&CD";
  EXPECT_EQ(patch(xml, "en-US", req), "<UserData>\n        " + block + "<UserData>" + block);
  req.Key.clear();
  EXPECT_EQ(patch(xml, "en-US", req), xml);
}

// The second CommandLine lacks Desktop\Shared and stays as is in both outcomes. The first becomes
// the remark without a UID and the escaped PowerShell shortcut once UID and domain are set. The
// fragment holds nothing else updateXML rewrites, so the final check shows that the shared-folder
// step runs inside it.
TEST(ReplaceSharedFolderCommand, ShortcutOrNoOp) {
  std::string_view xml =
      "<CommandLine>cmd /C mklink /d \"%USERPROFILE%\\Desktop\\Shared\" \"\\\\host.lan\\Data\"</CommandLine>"
      "<CommandLine>cmd /C echo kept</CommandLine>";
  Request req = baseRequest();
  EXPECT_EQ(replaceSharedFolderCommand(xml, req),
            "<CommandLine>cmd /C rem Quoravel Files link skipped because the user identity is unavailable"
            "</CommandLine><CommandLine>cmd /C echo kept</CommandLine>");

  req.QuoravelUID = "u-1";
  req.QuoravelBoxDomain = "box.example.com";
  EXPECT_EQ(replaceSharedFolderCommand(xml, req),
            "<CommandLine>powershell.exe -NoLogo -NoProfile -NonInteractive -Command &#34;$p=Join-Path "
            "$env:USERPROFILE &#39;Desktop\\QuoravelFiles.lnk&#39;; $s=(New-Object -ComObject "
            "WScript.Shell).CreateShortcut($p); $s.TargetPath=&#39;\\\\file.box.example.com\\u-1&#39;; "
            "$s.Save()&#34;</CommandLine><CommandLine>cmd /C echo kept</CommandLine>");
  // updateXML ends with the same step.
  EXPECT_EQ(updateXML(xml, "en-US", req), replaceSharedFolderCommand(xml, req));
}

}  // namespace
}  // namespace iso
