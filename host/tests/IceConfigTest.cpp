/*
 * Tests how LoadTurnServers builds the list of relay URLs from four SK_TURN_* environment
 * variables and from turn.txt files, and how EmbedTurnCredentials puts a user and password into
 * one URL. The table cases each set the variables, write files into a fresh temporary tree and
 * compare the resulting list. The environment is consulted before any file, and the files are
 * searched from the working directory outward.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/IceConfig.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using Env = std::optional<std::string>;
using List = std::vector<std::string>;

// The built-in list, expected whenever no URL is configured. Cases that give only a user and
// password still expect it unchanged, so configured credentials are never applied to these
// entries.
const List kDefaults = {
    "turn:zyhrloxodjkoqzfz:zyhrloxodjkoqzfz@openrelay.metered.ca:80",
    "turn:zyhrloxodjkoqzfz:zyhrloxodjkoqzfz@openrelay.metered.ca:443",
    "turn:zyhrloxodjkoqzfz:zyhrloxodjkoqzfz@openrelay.metered.ca:443?transport=tcp"};

// Where a case puts its turn.txt files: the working directory, the program's folder, and the
// folders above the program's.
constexpr const char* kWorkingDir = "work";
// Six levels deep, so the test's root folder is the sixth folder above bin. That is one past the
// five-folder search, which the FileSixFoldersAboveIsNotRead case relies on.
constexpr const char* kProgramDir = "up5/up4/up3/up2/up1/bin";

struct TurnFile {
    // A path relative to the test's root, joined with "/turn.txt" when the case is set up.
    std::string folder;  // below the test's root: kWorkingDir, kProgramDir or one of its ancestors
    std::string text;
};

// turn.txt in the working directory.
std::vector<TurnFile> Here(std::string text) {
    return {{kWorkingDir, std::move(text)}};
}

// name becomes the test's name through the lambda at the end of the instantiation. off, url, user
// and pass feed SK_TURN_OFF, SK_TURN_URL, SK_TURN_USER and SK_TURN_PASS, and an empty Env is what
// a case passes for a variable it leaves out.
struct TurnCase {
    const char* name;
    Env off, url, user, pass;
    std::vector<TurnFile> files;
    List expected;
};

class LoadTurnServersTest : public testing::TestWithParam<TurnCase> {};

TEST_P(LoadTurnServersTest, BuildsRelayList) {
    const TurnCase& c = GetParam();
    sk::test::TempDir dir;
    // All four variables are set or cleared for every case, so variables left over from the shell
    // running the tests cannot leak into the expected lists.
    sk::test::ScopedEnv off("SK_TURN_OFF", c.off), url("SK_TURN_URL", c.url),
        user("SK_TURN_USER", c.user), pass("SK_TURN_PASS", c.pass);
    // Both folders are created even when a case puts no file in them, so only the presence of
    // turn.txt differs between cases.
    std::filesystem::create_directories(dir.path() / kWorkingDir);
    std::filesystem::create_directories(dir.path() / kProgramDir);
    for (const TurnFile& file : c.files) {
        dir.Write(file.folder + "/turn.txt", file.text);
    }
    // Both folders are passed explicitly, so the real working directory and executable play no
    // part. Files are read nearest first, and keys from a farther file override those already
    // read. The search stops at the first file that supplies a url. For example, near user=near
    // and pass=nearpw plus a far url=turn:far:2 with user=far yields turn:far:nearpw@far:2.
    EXPECT_EQ(sk::LoadTurnServers(dir.path() / kWorkingDir, dir.path() / kProgramDir), c.expected);
}

// The overload without arguments must read the process's own working directory, so the test
// switches into the temporary folder and clears all four variables first.
TEST(LoadTurnServersDefaultFolders, ReadsTheWorkingDirectory) {
    sk::test::TempDir dir;
    sk::test::ScopedWorkingDir cwd(dir.path().string());
    sk::test::ScopedEnv off("SK_TURN_OFF", std::nullopt), url("SK_TURN_URL", std::nullopt),
        user("SK_TURN_USER", std::nullopt), pass("SK_TURN_PASS", std::nullopt);
    dir.Write("turn.txt", "url=turn:cwd.example:1\n");
    EXPECT_EQ(sk::LoadTurnServers(), List{"turn:cwd.example:1"});
}

// The rules the table pins down. SK_TURN_OFF disables relays only when it is exactly "1". The
// environment URL skips every file. A url of "off" or "OFF" gives an empty list, but "Off" is kept
// as a URL. Values are trimmed and split on commas, and empty pieces are dropped. In files, keys
// ignore case, lines starting with # and unknown lines are skipped, and a byte-order mark and
// carriage returns are removed.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadTurnServersTest,
    testing::Values(
        TurnCase{"NothingConfiguredGivesDefaults", {}, {}, {}, {}, {}, kDefaults},
        TurnCase{"OffWinsOverUrl", "1", "turn:relay.example:3478", "u", "p", {}, {}},
        TurnCase{"OffOtherThanOneHasNoEffect",
                 "0",
                 "turn:relay.example:3478",
                 {},
                 {},
                 {},
                 {"turn:relay.example:3478"}},
        TurnCase{"EnvironmentWithCredentials",
                 {},
                 " turn:relay.example:3478?transport=udp ",
                 " alice ",
                 " s3cret ",
                 {},
                 {"turn:alice:s3cret@relay.example:3478?transport=udp"}},
        TurnCase{"EnvironmentWithoutUserIsUnchanged",
                 {},
                 "turn:relay.example:3478",
                 {},
                 "p",
                 {},
                 {"turn:relay.example:3478"}},
        TurnCase{"EmptyPasswordKeepsColon", {}, "turn:r:1", "u", {}, {}, {"turn:u:@r:1"}},
        TurnCase{"EnvironmentUrlSkipsFile",
                 {},
                 "turn:env:1",
                 {},
                 {},
                 Here("url=turn:file:1\n"),
                 {"turn:env:1"}},
        TurnCase{"FileKeysInAnyCaseAndTwoUrls",
                 {},
                 {},
                 {},
                 {},
                 Here("# relay\n\nURL = turn:a.example:80 ,  turn:b.example:443 \r\n"
                      "user=bob\npass = pw\n"),
                 {"turn:bob:pw@a.example:80", "turn:bob:pw@b.example:443"}},
        TurnCase{"FileLaterLineOverrides",
                 {},
                 {},
                 {},
                 {},
                 Here("url=turn:first:1\nurl=turn:second:2\nnonsense line\nother=1\n"),
                 {"turn:second:2"}},
        TurnCase{"FileOffGivesEmpty", {}, {}, {}, {}, Here("url=off\n"), {}},
        TurnCase{"FileOffUpperCaseGivesEmpty", {}, {}, {}, {}, Here("url=OFF\n"), {}},
        TurnCase{"FileOffMixedCaseIsAUrl", {}, {}, {}, {}, Here("url=Off\n"), {"Off"}},
        TurnCase{"EnvironmentOffGivesEmpty", {}, "off", {}, {}, {}, {}},
        TurnCase{"FileWithOnlyUserGetsDefaultsAndDefaultCredentials",
                 {},
                 {},
                 {},
                 {},
                 Here("user=someone\npass=secret\n"),
                 kDefaults},
        TurnCase{"EnvironmentUserAloneGetsDefaultCredentials",
                 {},
                 {},
                 "someone",
                 "secret",
                 {},
                 kDefaults},
        TurnCase{"EmptyPiecesAreSkipped",
                 {},
                 " , turn:a:1,, ,turn:b:2, ",
                 {},
                 {},
                 {},
                 {"turn:a:1", "turn:b:2"}},
        TurnCase{"UrlWithoutColonIsUnchanged", {}, "relayhost", "u", "p", {}, {"relayhost"}},
        TurnCase{"BomAndCarriageReturnsInFile",
                 {},
                 {},
                 {},
                 {},
                 Here("\xEF\xBB\xBFurl=turn:x:1\r\nuser=u\r\npass=p\r\n"),
                 {"turn:u:p@x:1"}},
        // Beside the program and up to five folders above it, nearest first.
        TurnCase{"FileBesideTheProgram",
                 {},
                 {},
                 {},
                 {},
                 {{kProgramDir, "url=turn:bin:1\n"}},
                 {"turn:bin:1"}},
        TurnCase{"FileFiveFoldersAboveTheProgram",
                 {},
                 {},
                 {},
                 {},
                 {{"up5", "url=turn:up5:1\n"}},
                 {"turn:up5:1"}},
        TurnCase{"FileSixFoldersAboveIsNotRead",
                 {},
                 {},
                 {},
                 {},
                 {{".", "url=turn:root:1\n"}},
                 kDefaults},
        TurnCase{"WorkingDirectoryWinsOverTheProgramsFolder",
                 {},
                 {},
                 {},
                 {},
                 {{kWorkingDir, "url=turn:work:1\n"}, {kProgramDir, "url=turn:bin:1\nuser=b\n"}},
                 {"turn:work:1"}},
        TurnCase{"FirstFileWithAUrlEndsTheSearch",
                 {},
                 {},
                 {},
                 {},
                 {{"up5/up4/up3/up2/up1", "url=turn:near:1\n"},
                  {"up5/up4", "url=turn:far:2\nuser=far\npass=farpw\n"}},
                 {"turn:near:1"}},
        TurnCase{"NearerCredentialsWithAFartherUrl",
                 {},
                 {},
                 {},
                 {},
                 {{kProgramDir, "user=near\npass=nearpw\n"}, {"up5/up4", "url=turn:far:2\n"}},
                 {"turn:near:nearpw@far:2"}},
        TurnCase{"FartherFileOverridesNearerCredentials",
                 {},
                 {},
                 {},
                 {},
                 {{kWorkingDir, "user=near\npass=nearpw\n"}, {"up5", "url=turn:far:2\nuser=far\n"}},
                 {"turn:far:nearpw@far:2"}}),
    [](const testing::TestParamInfo<TurnCase>& info) { return info.param.name; });

// Credentials go right after the first colon, so the scheme stays in front and the port and query
// stay behind the host. An empty user, or a URL without any colon, returns the input unchanged.
TEST(EmbedTurnCredentialsTest, PlacesCredentialsAfterTheFirstColon) {
    EXPECT_EQ(sk::EmbedTurnCredentials("turns:host:5349?transport=tcp", "u", "p"),
              "turns:u:p@host:5349?transport=tcp");
    EXPECT_EQ(sk::EmbedTurnCredentials("turn:host", "", "p"), "turn:host");
    EXPECT_EQ(sk::EmbedTurnCredentials("host", "u", "p"), "host");
}

}  // namespace
