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

const List kDefaults = {
    "turn:zyhrloxodjkoqzfz:zyhrloxodjkoqzfz@openrelay.metered.ca:80",
    "turn:zyhrloxodjkoqzfz:zyhrloxodjkoqzfz@openrelay.metered.ca:443",
    "turn:zyhrloxodjkoqzfz:zyhrloxodjkoqzfz@openrelay.metered.ca:443?transport=tcp"};

struct TurnCase {
    const char* name;
    Env off, url, user, pass;
    std::optional<std::string> turnFile;  // turn.txt in the working directory
    List expected;
};

class LoadTurnServersTest : public testing::TestWithParam<TurnCase> {};

TEST_P(LoadTurnServersTest, BuildsRelayList) {
    const TurnCase& c = GetParam();
    sk::test::TempDir dir;
    sk::test::ScopedWorkingDir cwd(dir.path().string());
    sk::test::ScopedEnv off("SK_TURN_OFF", c.off), url("SK_TURN_URL", c.url),
        user("SK_TURN_USER", c.user), pass("SK_TURN_PASS", c.pass);
    if (c.turnFile) {
        dir.Write("turn.txt", *c.turnFile);
    }
    EXPECT_EQ(sk::LoadTurnServers(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoadTurnServersTest,
    testing::Values(
        TurnCase{"NothingConfiguredGivesDefaults", {}, {}, {}, {}, {}, kDefaults},
        TurnCase{"OffWinsOverUrl", "1", "turn:relay.example:3478", "u", "p", {}, {}},
        TurnCase{"OffOtherThanOneHasNoEffect", "0", "turn:relay.example:3478", {}, {}, {},
                 {"turn:relay.example:3478"}},
        TurnCase{"EnvironmentWithCredentials", {}, " turn:relay.example:3478?transport=udp ",
                 " alice ", " s3cret ", {},
                 {"turn:alice:s3cret@relay.example:3478?transport=udp"}},
        TurnCase{"EnvironmentWithoutUserIsUnchanged", {}, "turn:relay.example:3478", {}, "p", {},
                 {"turn:relay.example:3478"}},
        TurnCase{"EmptyPasswordKeepsColon", {}, "turn:r:1", "u", {}, {}, {"turn:u:@r:1"}},
        TurnCase{"EnvironmentUrlSkipsFile", {}, "turn:env:1", {}, {}, "url=turn:file:1\n",
                 {"turn:env:1"}},
        TurnCase{"FileKeysInAnyCaseAndTwoUrls", {}, {}, {}, {},
                 "# relay\n\nURL = turn:a.example:80 ,  turn:b.example:443 \r\nuser=bob\npass = pw\n",
                 {"turn:bob:pw@a.example:80", "turn:bob:pw@b.example:443"}},
        TurnCase{"FileLaterLineOverrides", {}, {}, {}, {},
                 "url=turn:first:1\nurl=turn:second:2\nnonsense line\nother=1\n",
                 {"turn:second:2"}},
        TurnCase{"FileOffGivesEmpty", {}, {}, {}, {}, "url=off\n", {}},
        TurnCase{"FileOffUpperCaseGivesEmpty", {}, {}, {}, {}, "url=OFF\n", {}},
        TurnCase{"FileOffMixedCaseIsAUrl", {}, {}, {}, {}, "url=Off\n", {"Off"}},
        TurnCase{"EnvironmentOffGivesEmpty", {}, "off", {}, {}, {}, {}},
        TurnCase{"FileWithOnlyUserGetsDefaultsAndDefaultCredentials", {}, {}, {}, {},
                 "user=someone\npass=secret\n", kDefaults},
        TurnCase{"EnvironmentUserAloneGetsDefaultCredentials", {}, {}, "someone", "secret", {},
                 kDefaults},
        TurnCase{"EmptyPiecesAreSkipped", {}, " , turn:a:1,, ,turn:b:2, ", {}, {}, {},
                 {"turn:a:1", "turn:b:2"}},
        TurnCase{"UrlWithoutColonIsUnchanged", {}, "relayhost", "u", "p", {}, {"relayhost"}},
        TurnCase{"BomAndCarriageReturnsInFile", {}, {}, {}, {},
                 "\xEF\xBB\xBFurl=turn:x:1\r\nuser=u\r\npass=p\r\n", {"turn:u:p@x:1"}}),
    [](const testing::TestParamInfo<TurnCase>& info) { return info.param.name; });

TEST(EmbedTurnCredentialsTest, PlacesCredentialsAfterTheFirstColon) {
    EXPECT_EQ(sk::EmbedTurnCredentials("turns:host:5349?transport=tcp", "u", "p"),
              "turns:u:p@host:5349?transport=tcp");
    EXPECT_EQ(sk::EmbedTurnCredentials("turn:host", "", "p"), "turn:host");
    EXPECT_EQ(sk::EmbedTurnCredentials("host", "u", "p"), "host");
}

}  // namespace
