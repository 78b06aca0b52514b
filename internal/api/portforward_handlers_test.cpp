// The port-forward and monitor endpoints against the scripted stand-in for
// QEMU: what is stored, what reaches the monitor, the refusals, a store
// that cannot be written, concurrent requests and changes during a start.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include <re2/re2.h>

#include "internal/api/testdata/fake_machine_fixture.h"
#include "internal/base/files.h"
#include "internal/base/timefmt.h"

namespace api {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::LogCapture;

// Each helper sends one request to a route of the workspace named by id, passed as the workspace
// query value, and returns the Answer that call gives back.
class PortForwardHandlersTest : public testing::FakeMachineFixture {
 protected:
  Answer add(const std::string& id, const std::string& body) {
    return call("POST", "/api/v1/port-forward?workspace=" + id, body);
  }
  // The mapping id is pasted into the path as it stands, so the caller escapes it. The server
  // decodes the path before the handler trims it: "%20web%20" reaches the handler as " web " and
  // then names "web", and "caf%C3%A9" names "café".
  Answer remove(const std::string& id, const std::string& escapedMappingID) {
    return call("DELETE", "/api/v1/port-forward/" + escapedMappingID + "?workspace=" + id);
  }
  Answer monitor(const std::string& id, const std::string& body) {
    return call("POST", "/api/v1/qemu/monitor?workspace=" + id, body);
  }
  // An ASSERT failing inside a void helper only leaves the helper, so callers wrap start in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void start(const std::string& id) {
    Answer a = call("POST", "/api/v1/vm/start?workspace=" + id);
    ASSERT_EQ(a.status, 200) << a.body;
  }
  // Ids in stored order, read from the store's snapshot in memory rather than from the state file
  // on disk.
  static std::vector<std::string> storedIDs(const std::shared_ptr<workspaceRuntime>& ws) {
    std::vector<std::string> ids;
    for (const auto& m : ws->store->Snapshot().portForwards) ids.push_back(m.id);
    return ids;
  }
  // The ports forwarded in QEMU after the traced hostfwd lines; a second
  // add of a live port fails the test.
  std::set<int> liveHostPorts(const std::string& id) {
    std::set<int> live;
    for (const auto& line : monitorLines(id)) {
      int port = 0;
      if (RE2::PartialMatch(line, R"(^hostfwd_add tcp::(\d+)-)", &port)) {
        EXPECT_TRUE(live.insert(port).second) << "added twice: " << line;
      } else if (RE2::PartialMatch(line, R"(^hostfwd_remove tcp::(\d+)$)", &port)) {
        live.erase(port);
      }
    }
    return live;
  }
};

TEST_F(PortForwardHandlersTest, StoppedMachineStoresForwardsAndRefusesBadOnes) {
  auto ws = machine("a");
  // With nothing stored, the list is empty and only the manager's default guest address is
  // reported. The trailing newline is part of the body as written.
  EXPECT_EQ(call("GET", "/api/v1/port-forward?workspace=a").body,
            "{\"defaultGuestAddress\":\"20.20.20.21\",\"mappings\":[]}\n");

  // No id and no enabled: a generated id, enabled, the default guest.
  Answer first = add("a", R"({"protocol":" TCP ","hostPort":8080,"guestPort":80,"extra":1})");
  // " TCP " comes back as "tcp", and the unknown "extra" key is ignored rather than refused.
  ASSERT_EQ(first.status, 201) << first.body;
  std::string generated = first.json()["id"];
  // The suffix is four random bytes written as eight hex digits.
  EXPECT_TRUE(RE2::FullMatch(generated, R"(pf-\d{19}-[0-9a-f]{8})")) << generated;
  EXPECT_EQ(first.body, "{\"id\":\"" + generated +
                            "\",\"protocol\":\"tcp\",\"hostPort\":8080,\"guestAddress\":\"20.20.20.21\","
                            "\"guestPort\":80,\"enabled\":true}\n");
  // Both the id and the guest address are trimmed. A mapping sent with enabled false is stored
  // disabled.
  Answer web = add("a", R"({"id":" web ","protocol":"udp","hostPort":5353,"guestAddress":" 20.20.20.30 ",)"
                        R"("guestPort":53,"enabled":false})");
  ASSERT_EQ(web.status, 201) << web.body;
  EXPECT_EQ(web.json()["id"], "web");
  EXPECT_EQ(web.json()["guestAddress"], "20.20.20.30");
  EXPECT_EQ(web.json()["enabled"], false);
  // Each add appends to the store, so the order of creation is kept.
  EXPECT_EQ(storedIDs(ws), (std::vector<std::string>{generated, "web"}));
  // The state file holds exactly what the answers showed, so both adds reached the disk and not
  // just memory.
  base::json file = base::parseJSON(base::readFile(ws->statePath).value_or("")).value_or(base::json());
  EXPECT_EQ(file["portForwards"][0], first.json());
  EXPECT_EQ(file["portForwards"][1], web.json());
  // One update per stored forward. Its data carries the id alone.
  auto updates = ofType(ws, "portforward.update");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].message, "port-forward mapping stored");
  EXPECT_EQ(base::marshalCompact(*updates[1].data), "{\"id\":\"web\"}");

  // None of these is stored. Duplicates and reserved host ports get 409, and other refusals get
  // 400. The udp:5353 case clashes with "web" even though "web" is disabled, because the key is
  // protocol and host port whatever the enabled flag says. Port 3389 is refused for both
  // protocols.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"id":"web","protocol":"tcp","hostPort":9000,"guestPort":90})", 409, "port-forward id \"web\" already exists"},
      {R"({"protocol":"UDP","hostPort":5353,"guestPort":5353})", 409, "mapping for udp:5353 already exists"},
      {R"({"protocol":"tcp","hostPort":3389,"guestPort":3389})", 409, "host port is reserved: 3389"},
      {R"({"protocol":"udp","hostPort":3389,"guestPort":3389})", 409, "host port is reserved: 3389"},
      {R"({"protocol":"tcp","hostPort":5900,"guestPort":80})", 409, "host port is reserved: 5900"},
      {R"({"protocol":"tcp","hostPort":5700,"guestPort":80})", 409, "host port is reserved: 5700"},
      {R"({"protocol":"sctp","hostPort":8081,"guestPort":80})", 400, "protocol must be \"tcp\" or \"udp\""},
      {R"({"protocol":"tcp","hostPort":0,"guestPort":0})", 400, "hostPort must be between 1 and 65535"},
      {R"({"protocol":"tcp","hostPort":8081,"guestPort":65536})", 400, "guestPort must be between 1 and 65535"},
      {R"({"protocol":"tcp","hostPort":8081,"guestPort":80,"guestAddress":"guest.lan"})", 400,
       "guestAddress must be a valid IP address"},
      {R"({"protocol":"tcp","hostPort":"8081","guestPort":80})", 400,
       "decode port forward: cannot decode \"8081\" into integer field hostPort"},
      {R"({"protocol":"tcp","hostPort":8081,"guestPort":80,"enabled":"yes"})", 400,
       "decode port forward: enabled must be a boolean"},
      {R"(["tcp"])", 400, "decode port forward: not an object"},
  };
  for (const auto& c : cases) {
    Answer a = add("a", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.error(), c.error) << c.body;
  }
  // A truncated body fails in the JSON parser. Only a non-empty error is checked, so the parser's
  // wording is not pinned.
  Answer notJSON = add("a", "{\"protocol\":");
  EXPECT_EQ(notJSON.status, 400);
  EXPECT_FALSE(notJSON.error().empty());
  // After the refusals the store and the count of updates are as before.
  EXPECT_EQ(storedIDs(ws), (std::vector<std::string>{generated, "web"}));
  EXPECT_EQ(ofType(ws, "portforward.update").size(), 2u);

  Answer listed = call("GET", "/api/v1/port-forward?workspace=a");
  EXPECT_EQ(listed.json()["mappings"], base::json::array({first.json(), web.json()}));
  // HEAD is not served as GET: the collection route takes only GET and POST.
  EXPECT_EQ(call("HEAD", "/api/v1/port-forward?workspace=a").status, 405);
  EXPECT_EQ(call("PUT", "/api/v1/port-forward?workspace=a", "{}").status, 405);

  // Stopped, nothing is sent to QEMU (there is none) and a removal is stored.
  Answer removed = remove("a", "web");
  EXPECT_EQ(removed.status, 200);
  // No warning key: "web" was disabled, so nothing was asked of QEMU.
  EXPECT_EQ(removed.body, "{\"id\":\"web\",\"removed\":true}\n");
  EXPECT_EQ(storedIDs(ws), (std::vector<std::string>{generated}));
  updates = ofType(ws, "portforward.update");
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[2].message, "port-forward mapping removed");
  EXPECT_EQ(base::marshalCompact(*updates[2].data), "{\"id\":\"web\"}");
}

// While failing is in scope, the id is expected to have no hex suffix. newPortForwardID takes that
// form when randomBytes fails, and the forward is still stored.
TEST_F(PortForwardHandlersTest, WithoutTheRandomSourceTheGeneratedIDIsTheTimeAlone) {
  auto ws = machine("a");
  testsupport::FailingRandomSource failing;
  Answer a = add("a", R"({"protocol":"tcp","hostPort":8080,"guestPort":80})");
  ASSERT_EQ(a.status, 201) << a.body;
  std::string id = a.json()["id"];
  EXPECT_TRUE(RE2::FullMatch(id, R"(pf-\d{19})")) << id;
  EXPECT_EQ(storedIDs(ws), (std::vector<std::string>{id}));
}

// The path segment is decoded and trimmed before the lookup. "" and "%20" leave an empty id, and
// "web%2Fx" decodes to "web/x", which holds a slash. All three get 400 before the store is read.
// "WEB" gets 404 because ids compare case by case.
TEST_F(PortForwardHandlersTest, RemovalNeedsAPlainStoredID) {
  auto ws = machine("a");
  ASSERT_EQ(add("a", R"({"id":"web","protocol":"tcp","hostPort":8080,"guestPort":80})").status, 201);
  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "valid mapping id is required"},
      {"%20", 400, "valid mapping id is required"},
      {"web%2Fx", 400, "valid mapping id is required"},
      {"nope", 404, "mapping \"nope\" not found"},
      {"WEB", 404, "mapping \"WEB\" not found"},
  };
  for (const auto& c : cases) {
    Answer a = remove("a", c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.error(), c.error) << c.path;
  }
  // The item route answers only DELETE.
  EXPECT_EQ(call("GET", "/api/v1/port-forward/web?workspace=a").status, 405);
  EXPECT_EQ(storedIDs(ws), (std::vector<std::string>{"web"}));
  // Blanks around the id are dropped.
  EXPECT_EQ(remove("a", "%20web%20").status, 200);
  EXPECT_TRUE(storedIDs(ws).empty());
}

TEST_F(PortForwardHandlersTest, IDsThatTheRemovalCannotNameAreRefused) {
  auto ws = machine("a");
  // marshalCompact escapes the NUL, tab and DEL in the ids below, so each body is valid JSON and
  // the refusal comes from the id check, not the parser.
  auto body = [](const std::string& id) {
    base::json b = {{"id", id}, {"protocol", "tcp"}, {"hostPort", 8081}, {"guestPort", 80}};
    return base::marshalCompact(b);
  };
  // Ids are trimmed before they are checked, so " .. " is judged as "..". The lengths mark the
  // limit: 64 characters pass further down, while 65 and 5000 are refused.
  const std::string refused[] = {".", "..", " .. ", "a/b", "a\\b", "a?b", "a#b", "%2e%2e", "a%20b", "a b",
                                 std::string("a\0b", 3), "a\tb", "a\x7f", std::string(65, 'x'), std::string(5000, 'x')};
  for (const auto& id : refused) {
    Answer a = add("a", body(id));
    EXPECT_EQ(a.status, 400) << base::quote(id);
    EXPECT_EQ(a.error(), "valid mapping id is required") << base::quote(id);
  }
  // Refused ids leave nothing stored and publish no update.
  EXPECT_TRUE(storedIDs(ws).empty());
  EXPECT_TRUE(ofType(ws, "portforward.update").empty());

  // What passes is stored and removed again through the route, by the path
  // segment that names it.
  struct Kept {
    std::string id, segment;
  } kept[] = {{" web ", "web"},       {"...", "..."},         {".x", ".x"},
              {"a.b_c-d", "a.b_c-d"}, {"caf\u00e9", "caf%C3%A9"}, {std::string(64, 'y'), std::string(64, 'y')}};
  // Each forward gets its own host port from 9000 up, so no add can clash on the key with one
  // still stored.
  int port = 9000;
  for (const auto& k : kept) {
    base::json b = {{"id", k.id}, {"protocol", "tcp"}, {"hostPort", port++}, {"guestPort", 80}};
    Answer a = add("a", base::marshalCompact(b));
    ASSERT_EQ(a.status, 201) << base::quote(k.id) << " " << a.body;
    Answer removed = remove("a", k.segment);
    EXPECT_EQ(removed.status, 200) << base::quote(k.id) << " " << removed.body;
  }
  EXPECT_TRUE(storedIDs(ws).empty());
}

TEST_F(PortForwardHandlersTest, RunningMachineGetsEnabledForwardsOnly) {
  // The map gives the scripted QEMU's answer to a monitor line. Here the add on 8082 and the
  // remove on 8083 answer with errors.
  auto ws = machine("r", {{"FAKE_QEMU_HMP", R"({"hostfwd_add tcp::8082-20.20.20.21:80":)"
                                            R"("Could not set up host forwarding rule 'tcp::8082-20.20.20.21:80'",)"
                                            R"("hostfwd_remove tcp::8083":"Error: device busy"})"}});
  ASSERT_NO_FATAL_FAILURE(start("r"));

  ASSERT_EQ(add("r", R"({"id":"on","protocol":"tcp","hostPort":8080,"guestPort":80})").status, 201);
  ASSERT_EQ(add("r", R"({"id":"off","protocol":"tcp","hostPort":8081,"guestPort":80,"enabled":false})").status, 201);
  // Only the enabled forward reached the monitor, in the form "hostfwd_add
  // tcp::host-guestAddress:guestPort" with the default guest filled in.
  EXPECT_EQ(monitorLines("r"), (std::vector<std::string>{"hostfwd_add tcp::8080-20.20.20.21:80"}));
  // One portforward.add event, for the forward QEMU took. Its data is the mapping without the
  // enabled flag.
  ASSERT_EQ(ofType(ws, "portforward.add").size(), 1u);
  EXPECT_EQ(base::marshalCompact(*ofType(ws, "portforward.add")[0].data),
            R"({"guestAddress":"20.20.20.21","guestPort":80,"hostPort":8080,"id":"on","protocol":"tcp"})");

  // QEMU refuses: the monitor's words, and nothing stored.
  Answer refused = add("r", R"({"id":"busy","protocol":"tcp","hostPort":8082,"guestPort":80})");
  // An add error other than not-running ends the request with 400 and the monitor's words, before
  // anything is stored.
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.error(), "Could not set up host forwarding rule 'tcp::8082-20.20.20.21:80'");
  EXPECT_EQ(storedIDs(ws), (std::vector<std::string>{"on", "off"}));

  // A removal QEMU fails is a warning; the forward is gone all the same.
  ASSERT_EQ(add("r", R"({"id":"stuck","protocol":"tcp","hostPort":8083,"guestPort":80})").status, 201);
  Answer stuck = remove("r", "stuck");
  // The failed live removal becomes a warning in a 200 answer, and the store removal still runs.
  EXPECT_EQ(stuck.status, 200);
  EXPECT_EQ(stuck.body, "{\"id\":\"stuck\",\"removed\":true,\"warning\":\"Error: device busy\"}\n");
  EXPECT_EQ(storedIDs(ws), (std::vector<std::string>{"on", "off"}));

  size_t sent = monitorLines("r").size();
  EXPECT_EQ(remove("r", "off").body, "{\"id\":\"off\",\"removed\":true}\n");
  // The disabled forward is removed from the store alone, so no monitor line is sent.
  EXPECT_EQ(monitorLines("r").size(), sent);  // a disabled forward never reached QEMU
  EXPECT_EQ(remove("r", "on").body, "{\"id\":\"on\",\"removed\":true}\n");
  EXPECT_EQ(monitorLines("r").back(), "hostfwd_remove tcp::8080");
  // The removal QEMU refused on 8083 published no portforward.remove.
  EXPECT_EQ(ofType(ws, "portforward.remove").size(), 1u);  // only the removal QEMU took
  EXPECT_TRUE(storedIDs(ws).empty());
}

TEST_F(PortForwardHandlersTest, AForwardThatCannotBeStoredLeavesQEMUAgain) {
  auto ws = machine("s", {{"FAKE_QEMU_HMP", R"({"hostfwd_remove tcp::8091":"Error: device busy"})"}});
  ASSERT_NO_FATAL_FAILURE(start("s"));
  ASSERT_EQ(add("s", R"({"id":"kept","protocol":"tcp","hostPort":8089,"guestPort":80})").status, 201);
  // A folder where the state file should be: the rename over it fails.
  ASSERT_FALSE(base::removeAll(ws->statePath));
  ASSERT_FALSE(base::mkdirAll(ws->statePath + "/x"));

  LogCapture logs;
  // The live add succeeds and the store write fails, so the handler sends hostfwd_remove to take
  // the forward out of QEMU again.
  Answer first = add("s", R"({"id":"one","protocol":"tcp","hostPort":8090,"guestPort":80})");
  EXPECT_EQ(first.status, 500);
  EXPECT_TRUE(first.error().ends_with(ws->statePath + ": is a directory")) << first.error();
  EXPECT_EQ(monitorLines("s").back(), "hostfwd_remove tcp::8090");
  // The failed removal is logged; the answer stays the store's.
  Answer second = add("s", R"({"id":"two","protocol":"tcp","hostPort":8091,"guestPort":80})");
  EXPECT_EQ(second.status, 500);
  EXPECT_TRUE(second.error().ends_with(ws->statePath + ": is a directory")) << second.error();
  EXPECT_EQ(monitorLines("s").back(), "hostfwd_remove tcp::8091");
  EXPECT_EQ(logs.matching("[workspace] operation=port-forward-add workspace=s id=\"two\" action=remove-live "
                          "result=failed error=Error: device busy")
                .size(),
            1u);
  // UpdateOrRevert rolled memory back too, so neither failed add is listed, and no update was
  // published for them.
  EXPECT_EQ(storedIDs(ws), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(ofType(ws, "portforward.update").size(), 1u);
  // 8090 was added and removed. 8091's removal was refused by QEMU but counts as sent in
  // liveHostPorts.
  EXPECT_EQ(liveHostPorts("s"), (std::set<int>{8089}));

  // Neither comes back with the next write of the state.
  ASSERT_FALSE(base::removeAll(ws->statePath));
  ASSERT_EQ(add("s", R"({"id":"three","protocol":"tcp","hostPort":8092,"guestPort":80})").status, 201);
  base::json file = base::parseJSON(base::readFile(ws->statePath).value_or("")).value_or(base::json());
  ASSERT_EQ(file["portForwards"].size(), 2u) << file.dump();
  EXPECT_EQ(file["portForwards"][0]["id"], "kept");
  EXPECT_EQ(file["portForwards"][1]["id"], "three");
}

// A removal the state file cannot take is refused: the forward stays listed,
// stored and, when it was live, forwarded by the running machine.
TEST_F(PortForwardHandlersTest, ARemovalThatCannotBeStoredKeepsTheForward) {
  auto ws = machine("r");
  ASSERT_NO_FATAL_FAILURE(start("r"));
  ASSERT_EQ(add("r", R"({"id":"rdp","protocol":"tcp","hostPort":8093,"guestPort":3389})").status, 201);
  ASSERT_EQ(add("r", R"({"id":"off","protocol":"tcp","hostPort":8094,"guestPort":80,"enabled":false})").status, 201);
  base::json before = call("GET", "/api/v1/port-forward?workspace=r").json();
  ASSERT_FALSE(base::removeAll(ws->statePath));
  ASSERT_FALSE(base::mkdirAll(ws->statePath + "/x"));

  // "rdp" is live: each refused removal sends hostfwd_remove, then re-adds it. A second "rdp"
  // round checks that a forward put back this way can go through the cycle again. "off" is
  // disabled and causes no monitor traffic.
  for (const char* id : {"rdp", "off", "rdp"}) {
    SCOPED_TRACE(id);
    Answer refused = remove("r", id);
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_TRUE(refused.error().ends_with(ws->statePath + ": is a directory")) << refused.error();
    EXPECT_EQ(call("GET", "/api/v1/port-forward?workspace=r").json(), before);
    // liveHostPorts would fail on an add without a removal between, so this also checks the
    // pairing.
    EXPECT_EQ(liveHostPorts("r"), (std::set<int>{8093}));
  }
  // The two updates are those of the adds. A removal the store refused publishes none.
  EXPECT_EQ(ofType(ws, "portforward.update").size(), 2u) << "a refused removal was announced";

  // Once the disk takes writes, a removal goes through and reaches the file.
  ASSERT_FALSE(base::removeAll(ws->statePath));
  // The removal now reaches the file, and only the disabled "off" is left there.
  Answer removed = remove("r", "rdp");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(liveHostPorts("r"), (std::set<int>{}));
  base::json file = base::parseJSON(base::readFile(ws->statePath).value_or("")).value_or(base::json());
  ASSERT_EQ(file["portForwards"].size(), 1u) << file.dump();
  EXPECT_EQ(file["portForwards"][0]["id"], "off");
}

TEST_F(PortForwardHandlersTest, ParallelCreatesOfOneKeyStoreOneForward) {
  auto ws = machine("p");
  ASSERT_NO_FATAL_FAILURE(start("p"));
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < 10; i++) {
    // Ten requests with no id and the same key tcp:8080. Their generated ids differ, so only the
    // key check can refuse them. Because the check, the QEMU add and the store write happen under
    // the forwards lock, exactly one wins.
    answers.push_back(std::async(std::launch::async, [this] {
      return add("p", R"({"protocol":"tcp","hostPort":8080,"guestPort":80})");
    }));
  }
  int created = 0;
  for (auto& f : answers) {
    Answer a = f.get();
    if (a.status == 201) {
      created++;
    } else {
      EXPECT_EQ(a.status, 409);
      EXPECT_EQ(a.error(), "mapping for tcp:8080 already exists");
    }
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(storedIDs(ws).size(), 1u);
  // QEMU saw a single add, so no loser touched the running machine.
  EXPECT_EQ(monitorLines("p"), (std::vector<std::string>{"hostfwd_add tcp::8080-20.20.20.21:80"}));
}

TEST_F(PortForwardHandlersTest, ChangesDuringAStartLandWhollyBeforeOrAfterIt) {
  auto ws = machine("d");
  // "gone" and "kept" are stored before the start, so the start replays both unless the removal
  // comes first.
  ASSERT_EQ(add("d", R"({"id":"gone","protocol":"tcp","hostPort":8100,"guestPort":80})").status, 201);
  ASSERT_EQ(add("d", R"({"id":"kept","protocol":"tcp","hostPort":8101,"guestPort":80})").status, 201);
  LogCapture logs;
  auto started = std::async(std::launch::async, [this] { return call("POST", "/api/v1/vm/start?workspace=d"); });
  // QEMU is spawned and the start is waiting through its start-up window.
  ASSERT_TRUE(testsupport::eventually([&] { return !logs.matching("[vm] qemu cmdline:").empty(); }, 30s));
  auto removed = std::async(std::launch::async, [this] { return remove("d", "gone"); });
  auto added = std::async(std::launch::async, [this] {
    return add("d", R"({"id":"new","protocol":"tcp","hostPort":8102,"guestPort":80})");
  });
  Answer s = started.get();
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(removed.get().status, 200);
  EXPECT_EQ(added.get().status, 201);

  // Each change landed wholly before or after the replay: "gone" is not live and "new" is, and no
  // port was added twice.
  EXPECT_EQ(liveHostPorts("d"), (std::set<int>{8101, 8102}));
  EXPECT_EQ(storedIDs(ws), (std::vector<std::string>{"kept", "new"}));
  // No warn event, so the replay met no clash with the concurrent changes.
  EXPECT_TRUE(ofType(ws, "warn").empty());
  // The next start replays what is stored now.
  ASSERT_EQ(call("POST", "/api/v1/vm/force-stop?workspace=d").status, 200);
  ASSERT_NO_FATAL_FAILURE(start("d"));
  auto applied = ofType(ws, "portforward.apply");
  ASSERT_GE(applied.size(), 2u);
  EXPECT_EQ((*applied[applied.size() - 2].data)["id"], "kept");
  EXPECT_EQ((*applied.back().data)["id"], "new");
}

TEST_F(PortForwardHandlersTest, MonitorLines) {
  auto ws = machine("m", {{"FAKE_QEMU_HMP", R"({"info status":"VM status: running\r\n"})"}});
  // Before any start the monitor answers 409 with the not-running error.
  Answer stopped = monitor("m", R"({"commandLine":"info status"})");
  EXPECT_EQ(stopped.status, 409);
  EXPECT_EQ(stopped.body, "{\"error\":\"vm is not running\"}\n");

  // All get 400. args is checked before commandLine is read. A blank commandLine falls back to
  // command, and a blank command with args still gives an empty line, so ["status"] alone does not
  // make a command.
  struct Refusal {
    std::string body, error;
  } refusals[] = {
      {"{}", "commandLine is required"},
      {R"({"commandLine":"  ","command":" ","args":["status"]})", "commandLine is required"},
      {R"({"commandLine":7})", "commandLine must be a string"},
      {R"({"command":"info","args":"status"})", "args must be a list of strings"},
      {R"({"command":"info","args":[1]})", "args must be a list of strings"},
      {"[]", "request body must be a JSON object"},
  };
  for (const auto& c : refusals) {
    Answer a = monitor("m", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.error(), c.error) << c.body;
  }
  // Unlike the prepare body, an empty monitor body is not an empty object: the JSON parser refuses
  // it.
  EXPECT_EQ(monitor("m", "").status, 400);
  EXPECT_EQ(call("GET", "/api/v1/qemu/monitor?workspace=m").status, 405);

  ASSERT_NO_FATAL_FAILURE(start("m"));
  size_t before = monitorLines("m").size();
  // A non-blank commandLine wins, so command and args are ignored and "quit now" is never sent.
  // The trimmed line is what runs and what is echoed back.
  Answer line = monitor("m", R"({"commandLine":"  info status ","command":"quit","args":["now"]})");
  ASSERT_EQ(line.status, 200) << line.body;
  EXPECT_EQ(line.json()["commandLine"], "info status");
  // The scripted reply ends in CR LF, but the output comes back without it.
  EXPECT_EQ(line.json()["output"], "VM status: running");
  std::string stamp = line.json()["timestamp"];
  EXPECT_TRUE(base::parseRFC3339(stamp).has_value()) << stamp;
  // The timestamp is RFC 3339 in UTC.
  EXPECT_TRUE(stamp.ends_with("Z")) << stamp;
  // command is trimmed and each arg follows it after one blank, giving "info status".
  Answer parts = monitor("m", R"({"command":" info ","args":["status"]})");
  EXPECT_EQ(parts.json()["commandLine"], "info status");
  EXPECT_EQ(parts.json()["output"], "VM status: running");
  auto lines = monitorLines("m");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
            (std::vector<std::string>{"info status", "info status"}));
  // Two monitor.command events for the two lines that ran. The refused request before the start
  // published none.
  EXPECT_EQ(ofType(ws, "monitor.command").size(), 2u);
}

TEST_F(PortForwardHandlersTest, ShutdownRefusesChangesButNotTheList) {
  auto ws = machine("z");
  ASSERT_EQ(add("z", R"({"id":"web","protocol":"tcp","hostPort":8080,"guestPort":80})").status, 201);
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 30s);
  // StopVMs returns no error once the shutdown has gone through.
  EXPECT_FALSE(srv_->StopVMs(ctx, VMShutdownOptions{}));
  cancel();
  // After the shutdown, every change and every monitor line gets 503.
  for (Answer a : {add("z", R"({"protocol":"tcp","hostPort":8081,"guestPort":80})"), remove("z", "web"),
                   monitor("z", R"({"commandLine":"info status"})")}) {
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.error(), "server is shutting down");
  }
  // Listing still works and the stored forward is unchanged.
  EXPECT_EQ(call("GET", "/api/v1/port-forward?workspace=z").json()["mappings"][0]["id"], "web");
  EXPECT_EQ(storedIDs(ws), (std::vector<std::string>{"web"}));
}

}  // namespace
}  // namespace api
