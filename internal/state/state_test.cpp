/*
 * Tests a store that keeps a runtime-state record in a JSON file. The tests pin the exact encoded
 * text, loading of missing, empty, valid and malformed files, and how Update writes the whole
 * record through a copy renamed over the file. They also check which changes are written at once
 * and which progress-only changes wait for a later write, an interval, Close or destruction.
 * Failed writes are shown to stay in memory, to be logged, retried or reverted. The fixture gives
 * each test a temporary directory and helpers to open, read and fingerprint files. Concurrency and
 * kill tests check that snapshots never show half a change and that the file always loads.
 */
#include "internal/state/state.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "tests/support/support.h"

namespace {

using state::RuntimeState;
using state::Store;

class StoreTest : public ::testing::Test {
 protected:
  // Opens a store at path and marks the test failed with the error text if that fails; it then
  // returns null, so callers can ASSERT on the pointer.
  std::shared_ptr<Store> open(const std::string& path) {
    auto s = Store::New(path);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : nullptr;
  }
  // Opens a store over a file holding text.
  base::Result<std::shared_ptr<Store>> openText(const std::string& text) {
    // The text always goes to the same file name in the temporary directory, so each call replaces
    // the text of the previous one.
    return Store::New(dir.write("state.json", text));
  }
  std::string read(const std::string& path) {
    auto data = base::readFile(path);
    EXPECT_TRUE(data) << data.error().text();
    // On a read failure the test is marked failed and the empty string is returned, so any
    // comparison that follows fails instead of crashing.
    return data.value_or("");
  }
  // The result is dereferenced without a check, so only valid RFC 3339 literals may be passed.
  base::Time at(const char* text) { return *base::parseRFC3339(text); }

  // What a write changes: the bytes, and the inode and modification time
  // that the rename of a new copy brings.
  struct FileIdentity {
    std::string text;
    ino_t inode = 0;
    timespec mtime{};
    bool operator==(const FileIdentity& o) const {
      // All three must match, so even a rewrite of identical bytes shows up as a change through a
      // new inode or modification time.
      return text == o.text && inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
  };
  FileIdentity identity(const std::string& path) {
    FileIdentity id;
    id.text = read(path);
    struct stat st{};
    // A failed stat is reported, but the zeroed fields are still returned.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    id.inode = st.st_ino;
    id.mtime = st.st_mtim;
    return id;
  }

  // gtest builds a fresh fixture for each test, so each test gets its own directory and no two
  // tests share files.
  testsupport::TempDir dir;
};

// A store whose file holds a running download job, written.
std::shared_ptr<Store> downloadingStore(const std::string& path, state::StoreOptions opts = {}) {
  auto s = Store::New(path, opts);
  EXPECT_TRUE(s) << s.error().text();
  if (!s) return nullptr;
  // Update returns an error object that is false on success. Because this change sets prepareJob,
  // the helpers below can dereference the job safely.
  EXPECT_FALSE((*s)->Update([](RuntimeState& st) {
    state::PrepareJobState job;
    job.id = "job-1";
    job.status = "running";
    job.stage = "downloading";
    job.download.downloading = true;
    job.startedAt = base::now();
    job.updatedAt = job.startedAt;
    st.prepareJob = job;
    st.download.downloading = true;
    st.installState = "not_started";
  }));
  return *s;
}

// One progress report: the figures of the record and of its job move.
void reportProgress(RuntimeState& st, int64_t bytes) {
  // Precondition: the record must hold a prepareJob, as downloadingStore leaves it. The total is
  // fixed at 1000, so percent is bytes/10; for example, 300 bytes gives 30.0. The job's updatedAt
  // also moves, and the tests still treat the result as a progress-only change.
  st.download.bytes = bytes;
  st.download.total = 1000;
  st.download.percent = static_cast<double>(bytes) / 10;
  st.prepareJob->download.bytes = bytes;
  st.prepareJob->download.total = 1000;
  st.prepareJob->download.percent = static_cast<double>(bytes) / 10;
  st.prepareJob->updatedAt = base::now();
}

// Builds an enabled TCP mapping to guest port 22 with the given id and host port; its encoding is
// compared field by field below.
portforward::Mapping mapping(const std::string& id, int64_t hostPort) {
  portforward::Mapping m;
  m.id = id;
  m.protocol = "tcp";
  m.hostPort = hostPort;
  m.guestAddress = "10.0.2.15";
  m.guestPort = 22;
  m.enabled = true;
  return m;
}

TEST_F(StoreTest, GoldenFile) {
  RuntimeState st;
  st.lastUpdated = at("2026-01-02T03:04:05.120Z");
  st.lastNormalizedVersion = "11";
  st.lastSourceURL = "https://example.test/a.iso?x=1&y=<2>";
  st.download.percent = 99.5;
  st.download.bytes = 5000000000;
  st.prepareProgress = 100;
  st.vmRunning = true;
  st.vmPid = 4242;
  st.installState = "ready";
  const std::string want = R"({
  "lastUpdated": "2026-01-02T03:04:05.12Z",
  "lastNormalizedVersion": "11",
  "lastLanguage": "",
  "lastSourceURL": "https://example.test/a.iso?x=1\u0026y=\u003c2\u003e",
  "lastSourcePath": "",
  "downloadedIsoPath": "",
  "preparedIsoPath": "",
  "preparedIsoInputPath": "",
  "preparedIsoFingerprint": "",
  "downloading": false,
  "downloadProgress": 99.5,
  "downloadBytes": 5000000000,
  "downloadTotal": 0,
  "preparePhase": "",
  "prepareProgress": 100,
  "diskPath": "",
  "diskExists": false,
  "preparedIsoExists": false,
  "attachedMediaPath": "",
  "attachedMediaExists": false,
  "vmRunning": true,
  "vmPid": 4242,
  "viewerURL": "",
  "lastError": "",
  "installState": "ready",
  "installMode": "",
  "installMediaDetached": false,
  "portForwards": []
})";
  EXPECT_EQ(state::encodeFile(st), want);
}

// Jobs encode every field in a fixed order and keep nanoseconds in their times. finishedAt appears
// only once it is set.
TEST_F(StoreTest, JobAndForwardsEncoding) {
  state::PrepareJobState job;
  job.id = "job-1";
  job.status = "running";
  job.startedAt = at("2026-01-02T03:04:05Z");
  job.updatedAt = at("2026-01-02T03:04:06.000000001Z");
  base::json j = state::toJSON(job);
  EXPECT_EQ(base::marshalCompact(j),
            R"({"id":"job-1","status":"running","stage":"","requestedVersion":"","requestedLanguage":"",)"
            R"("sourceUrl":"","sourcePath":"","normalizedVersion":"","language":"","sourceVia":"",)"
            R"("downloadedIsoPath":"","preparedIsoPath":"","downloading":false,"downloadProgress":0,)"
            R"("downloadBytes":0,"downloadTotal":0,"preparePhase":"","prepareProgress":0,"error":"",)"
            R"("startedAt":"2026-01-02T03:04:05Z","updatedAt":"2026-01-02T03:04:06.000000001Z"})");
  job.finishedAt = at("2026-01-02T05:00:00+02:00");
  // The +02:00 offset is kept as given and not converted to UTC.
  EXPECT_EQ(state::toJSON(job)["finishedAt"], "2026-01-02T05:00:00+02:00");

  RuntimeState st;
  st.portForwards = {mapping("a", 2222)};
  st.prepareJob = job;
  base::json s = state::toJSON(st);
  EXPECT_EQ(base::marshalCompact(s["portForwards"]),
            R"([{"id":"a","protocol":"tcp","hostPort":2222,"guestAddress":"10.0.2.15","guestPort":22,"enabled":true}])");
  // The job is the last key of the encoded record.
  EXPECT_EQ(std::prev(s.end()).key(), "prepareJob");

  // The decoded record encodes to the same text.
  RuntimeState back;
  // fromJSON returns an error object that is false on success.
  ASSERT_FALSE(state::fromJSON(s, back));
  // Comparing the encoded text checks that every field, including the job and the forwards,
  // survives the round trip.
  EXPECT_EQ(state::encodeFile(back), state::encodeFile(st));
}

// A missing file and an empty file both load as a blank record stamped with the current time, and
// loading writes nothing: the missing file stays absent and the empty one stays empty.
TEST_F(StoreTest, LoadOfMissingOrEmptyFileWritesNothing) {
  for (bool create : {false, true}) {
    std::string path = dir.file(create ? "empty/state.json" : "missing/state.json");
    if (create) dir.write("empty/state.json", "");
    base::Time before = base::now();
    auto s = open(path);
    ASSERT_TRUE(s);
    RuntimeState st = s->Snapshot();
    // installState stays empty here, whereas a file holding {} loads as not_started (see
    // LoadCases).
    EXPECT_EQ(st.installState, "");
    EXPECT_TRUE(st.portForwards.empty());
    EXPECT_FALSE(st.prepareJob);
    EXPECT_GE(st.lastUpdated, before);
    // An offset of zero means the stamp is in UTC.
    EXPECT_EQ(st.lastUpdated.offsetSeconds, 0);
    if (create) {
      EXPECT_EQ(read(path), "");
    } else {
      EXPECT_FALSE(base::statPath(path));
    }
  }
}

// A file holding any object gets defaults filled in, such as installState. Unknown keys and a null
// prepareJob are accepted. Every entry of bad must fail to load: syntax errors, blank or truncated
// text, a wrong top-level type, non-integer numbers, wrong types and unparsable times. A non-empty
// want pins the exact message, which carries the decode state prefix and a dotted path into the
// job.
TEST_F(StoreTest, LoadCases) {
  auto empty = openText("{}");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ((*empty)->Snapshot().installState, "not_started");

  auto kept = openText(R"({"installState":"ready","vmPid":7,"unknown":{"a":[1]},"prepareJob":null})");
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ((*kept)->Snapshot().installState, "ready");
  EXPECT_EQ((*kept)->Snapshot().vmPid, 7);

  std::string whole = state::encodeFile(RuntimeState{});
  struct Bad {
    std::string text;
    const char* want;  // exact text, or "" for any error
  };
  const Bad bad[] = {
      {"{", ""},
      {" \n", ""},
      {whole.substr(0, whole.size() / 2), ""},  // a torn write
      {"[]", "decode state: the state must be a JSON object"},
      {R"({"vmPid":4.7})", "decode state: vmPid must be an integer"},
      {R"({"downloadBytes":"1"})", "decode state: downloadBytes must be an integer"},
      {R"({"vmRunning":1})", "decode state: vmRunning must be true or false"},
      {R"({"lastUpdated":"yesterday"})", ""},
      {R"({"portForwards":{}})", "decode state: portForwards must be a list"},
      {R"({"portForwards":[{"hostPort":80.5}]})", ""},
      {R"({"prepareJob":{"downloadTotal":1.5}})", "decode state: prepareJob.downloadTotal must be an integer"},
      {R"({"prepareJob":3})", "decode state: prepareJob must be an object"},
  };
  for (const auto& b : bad) {
    auto s = openText(b.text);
    ASSERT_FALSE(s) << b.text;
    // *b.want checks the first character, so an empty want skips the text check.
    if (*b.want) {
      EXPECT_EQ(s.error().text(), b.want) << b.text;
    }
  }
}

// A null forward list loads as empty, and the next write emits [] as the last key instead of null.
TEST_F(StoreTest, NullForwardsAreRewrittenAsEmptyList) {
  auto s = openText(R"({"portForwards":null,"installState":"ready"})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE((*s)->Snapshot().portForwards.empty());
  // Changing lastError forces a write, which shows how the null was rewritten.
  ASSERT_FALSE((*s)->Update([](RuntimeState& st) { st.lastError = "x"; }));
  std::string text = read((*s)->path());
  EXPECT_NE(text.find("\n  \"portForwards\": []\n}"), std::string::npos) << text;
  EXPECT_EQ(text.find("null"), std::string::npos) << text;
}

// Update creates the missing parent folders with mode 0755 and the file with mode 0644, and it
// stamps lastUpdated. The file then holds exactly the encoded snapshot, with no trailing newline
// and no finishedAt for an unfinished job, and a new store reads the same record back.
TEST_F(StoreTest, UpdateWritesWholeRecord) {
  std::string path = dir.file("ws/sub/state.json");
  auto s = open(path);
  ASSERT_TRUE(s);
  base::Time before = base::now();
  ASSERT_FALSE(s->Update([](RuntimeState& st) {
    st.portForwards.push_back(mapping("a", 2222));
    state::PrepareJobState job;
    job.id = "j";
    st.prepareJob = job;
    st.installState = "ready";
  }));
  RuntimeState st = s->Snapshot();
  EXPECT_GE(st.lastUpdated, before);
  std::string text = read(path);
  EXPECT_EQ(text, state::encodeFile(st));
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find("finishedAt"), std::string::npos);

  auto parsed = base::parseJSON(text);
  ASSERT_TRUE(parsed);
  std::string stamp = (*parsed)["lastUpdated"].get<std::string>();
  // The stored stamp is in UTC, written with a Z suffix.
  EXPECT_TRUE(base::endsWith(stamp, "Z")) << stamp;

  struct stat fst{}, dst{};
  ASSERT_EQ(::stat(path.c_str(), &fst), 0);
  EXPECT_EQ(fst.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(dir.file("ws/sub").c_str(), &dst), 0);
  EXPECT_EQ(dst.st_mode & 07777, 0755u);

  // A new store reads back the same record.
  auto again = open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(state::encodeFile(again->Snapshot()), text);
}

// Update applies the change in memory before writing. When the write fails with ENOTDIR, the
// change stays and the error is returned. The store remembers that the file lags behind memory, so
// a later Update whose function changes nothing still writes.
TEST_F(StoreTest, FailedSaveKeepsChangeInMemory) {
  std::string folder = dir.file("ws");
  auto s = open(folder + "/state.json");
  ASSERT_TRUE(s);
  // Replaces the folder with a regular file, so creating state.json inside it fails.
  dir.write("ws", "a file where the folder should be");
  base::Error err = s->Update([](RuntimeState& st) { st.lastError = "kept"; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.sysErrno(), ENOTDIR) << err.text();
  EXPECT_EQ(s->Snapshot().lastError, "kept");

  // The next Update, even one that changes nothing, writes the kept change.
  ASSERT_FALSE(base::removeFile(folder));
  ASSERT_FALSE(s->Update([](RuntimeState&) {}));
  EXPECT_EQ(read(folder + "/state.json"), state::encodeFile(s->Snapshot()));
  EXPECT_NE(read(folder + "/state.json").find("\"lastError\": \"kept\""), std::string::npos);
}

// Log lines while it lives.
class logCapture {
 public:
  logCapture() {
    base::setLogSink([this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.emplace_back(l);
    });
  }
  // Resets the sink to none, not to any sink that was set before.
  ~logCapture() { base::setLogSink(nullptr); }
  // Counts the lines that contain part as a substring.
  int count(std::string_view part) {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The store renames its copy over the file: a non-empty folder in the
// file's place makes every write fail until it goes.
void blockWrites(const std::string& path) {
  EXPECT_FALSE(base::removeFile(path));
  EXPECT_FALSE(base::mkdirAll(path));
  // The blocker file keeps the folder non-empty, so renaming a file over it fails.
  EXPECT_FALSE(base::writeFileAtomic(path + "/blocker", ""));
}
// Removes the folder together with its blocker; the file stays absent until the store writes
// again.
void unblockWrites(const std::string& path) { EXPECT_FALSE(base::removeAll(path)); }

// While writes are blocked, two Updates each return an error but keep their changes in memory, and
// the failure line appears only once. After unblocking, a retry at writeRetryInterval writes the
// latest record without any further Update and logs one success line.
TEST_F(StoreTest, AFailedWriteIsLoggedAndWrittenOnceTheDiskTakesIt) {
  std::string path = dir.file("ws/state.json");
  // The 20 ms retry interval keeps the test short. The first Update writes the file, so
  // blockWrites has a file to remove.
  auto s = Store::New(path, {.writeRetryInterval = std::chrono::milliseconds(20)});
  ASSERT_TRUE(s);
  ASSERT_FALSE((*s)->Update([](RuntimeState& st) { st.vmRunning = true; }));
  logCapture log;
  blockWrites(path);
  // What happened stays true in memory.
  base::Error err = (*s)->Update([](RuntimeState& st) {
    st.vmRunning = false;
    st.lastError = "machine exited";
  });
  ASSERT_TRUE(err);
  EXPECT_EQ((*s)->Snapshot().lastError, "machine exited");
  EXPECT_TRUE((*s)->Update([](RuntimeState& st) { st.vmPid = 7; }));
  EXPECT_EQ(log.count("state: write " + path + " failed: " + err.text()), 1) << "logged once per failure";

  unblockWrites(path);
  // No further change is needed for the file to follow.
  // The line follows the write that the file shows first.
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        return base::readFile(path).value_or("") == state::encodeFile((*s)->Snapshot()) &&
               log.count("state: " + path + " written again") > 0;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(log.count("state: " + path + " written again"), 1);
  // A fresh store loads both changes that failed earlier, so both reached the disk in the end.
  auto again = Store::New(path);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Snapshot().lastError, "machine exited");
  EXPECT_EQ((*again)->Snapshot().vmPid, 7);
}

// UpdateOrRevert writes at once when it can. When its write fails, it returns the error and
// restores every field its function changed to the value from just before it. Values kept
// unwritten by a plain Update count as that earlier value, so vmPid goes back to 42, not to the
// file's value.
TEST_F(StoreTest, UpdateOrRevertUndoesTheChangeItsWriteFailedFor) {
  std::string path = dir.file("state.json");
  auto s = open(path);
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->UpdateOrRevert([](RuntimeState& st) {
    st.installMode = "auto";
    st.lastError = "before";
  }));
  EXPECT_NE(read(path).find("\"installMode\": \"auto\""), std::string::npos) << "written at once";

  blockWrites(path);
  base::Error err = s->UpdateOrRevert([](RuntimeState& st) {
    st.installMode = "manual";
    st.lastError = "refused";
  });
  ASSERT_TRUE(err);
  RuntimeState now = s->Snapshot();
  EXPECT_EQ(now.installMode, "auto");
  EXPECT_EQ(now.lastError, "before");
  // A change kept in memory meanwhile stays; a refused one beside it goes.
  EXPECT_TRUE(s->Update([](RuntimeState& st) { st.vmPid = 42; }));
  EXPECT_TRUE(s->UpdateOrRevert([](RuntimeState& st) {
    st.vmPid = 0;
    st.installMode = "manual";
  }));
  now = s->Snapshot();
  EXPECT_EQ(now.vmPid, 42);
  EXPECT_EQ(now.installMode, "auto");

  unblockWrites(path);
  // An Update that changes nothing still writes here, because kept changes are pending.
  ASSERT_FALSE(s->Update([](RuntimeState&) {}));
  RuntimeState loaded = open(path)->Snapshot();
  EXPECT_EQ(loaded.vmPid, 42);
  EXPECT_EQ(loaded.installMode, "auto");
  EXPECT_EQ(loaded.lastError, "before");
}

// After the first write, twenty identical polls leave the file and the snapshot untouched. A
// record that ends up equal is not written and keeps its old stamp.
TEST_F(StoreTest, UnchangedUpdatesWriteNothing) {
  std::string path = dir.file("ws/state.json");
  auto s = open(path);
  ASSERT_TRUE(s);
  // The first Update of a missing file writes it, even one that changes nothing.
  ASSERT_FALSE(s->Update([](RuntimeState&) {}));
  EXPECT_EQ(read(path), state::encodeFile(s->Snapshot()));

  // Mimics a periodic status check: vmRunning follows pid, so pid 0 means stopped.
  auto poll = [](int64_t pid, const std::string& url) {
    return [=](RuntimeState& st) {
      st.vmRunning = pid != 0;
      st.vmPid = pid;
      st.viewerURL = url;
    };
  };
  ASSERT_FALSE(s->Update(poll(4242, "/novnc/vnc.html?path=ws")));
  RuntimeState written = s->Snapshot();
  FileIdentity before = identity(path);
  for (int i = 0; i < 20; i++) {
    ASSERT_FALSE(s->Update(poll(4242, "/novnc/vnc.html?path=ws")));
    // A function that touches only the stamp changes nothing either.
    ASSERT_FALSE(s->Update([](RuntimeState& st) { st.lastUpdated = base::now(); }));
  }
  // Identity also compares inode and mtime, so even a same-bytes rewrite would fail this check.
  EXPECT_TRUE(identity(path) == before);
  EXPECT_EQ(s->Snapshot(), written);
  EXPECT_EQ(s->Snapshot().lastUpdated, written.lastUpdated);

  // A change is in the file when Update returns.
  ASSERT_FALSE(s->Update(poll(0, "")));
  EXPECT_FALSE(identity(path) == before);
  EXPECT_EQ(read(path), state::encodeFile(s->Snapshot()));
  EXPECT_GT(s->Snapshot().lastUpdated, written.lastUpdated);
}

// Each case starts from a fresh store holding a running download job. Only changes to the download
// figures, prepare progress and the job's updatedAt are deferred: the file keeps its old bytes
// while Snapshot already shows the new values. Every other change is written before Update
// returns, including a stage, a phase, the end of a download, a new job id with the same figures,
// or clearing the job.
TEST_F(StoreTest, OnlyProgressFiguresWaitForTheNextWrite) {
  struct Case {
    const char* name;
    std::function<void(RuntimeState&)> change;
    bool deferred;
  };
  const Case cases[] = {
      {"download figures", [](RuntimeState& st) { reportProgress(st, 300); }, true},
      {"prepare progress",
       [](RuntimeState& st) {
         st.prepareProgress = 40;
         st.prepareJob->prepareProgress = 40;
         st.prepareJob->updatedAt = base::now();
       },
       true},
      {"job stage", [](RuntimeState& st) { st.prepareJob->stage = "preparing"; }, false},
      {"prepare phase", [](RuntimeState& st) { st.preparePhase = "extract"; }, false},
      {"download ends",
       [](RuntimeState& st) {
         reportProgress(st, 1000);
         st.download.downloading = false;
       },
       false},
      {"job finished",
       [](RuntimeState& st) {
         st.prepareJob->status = "done";
         st.prepareJob->finishedAt = base::now();
       },
       false},
      {"another job with the same figures", [](RuntimeState& st) { st.prepareJob->id = "job-2"; }, false},
      {"job cleared", [](RuntimeState& st) { st.prepareJob.reset(); }, false},
      {"machine started",
       [](RuntimeState& st) {
         st.vmRunning = true;
         st.vmPid = 7;
       },
       false},
      {"forward added", [](RuntimeState& st) { st.portForwards.push_back(mapping("a", 2222)); }, false},
      {"error text", [](RuntimeState& st) { st.lastError = "disk full"; }, false},
      {"install state", [](RuntimeState& st) { st.installState = "installing_auto"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One folder per case name keeps the cases from sharing a file.
    std::string path = dir.file(std::string("cases/") + c.name + "/state.json");
    auto s = downloadingStore(path);
    ASSERT_TRUE(s);
    std::string before = read(path);
    ASSERT_FALSE(s->Update(c.change));
    if (c.deferred) {
      EXPECT_EQ(read(path), before);
      EXPECT_NE(state::encodeFile(s->Snapshot()), before);  // readers see it at once
    } else {
      EXPECT_EQ(read(path), state::encodeFile(s->Snapshot()));
    }
  }
}

// Five deferred reports and then one durable change leave the file equal to the snapshot, so the
// last figures (500 bytes) are written along with the new stage.
TEST_F(StoreTest, DeferredProgressRidesOnTheNextWrite) {
  std::string path = dir.file("state.json");
  auto s = downloadingStore(path);
  ASSERT_TRUE(s);
  for (int64_t b = 100; b <= 500; b += 100) ASSERT_FALSE(s->Update([&](RuntimeState& st) { reportProgress(st, b); }));
  ASSERT_FALSE(s->Update([](RuntimeState& st) { st.prepareJob->stage = "preparing"; }));
  RuntimeState st = s->Snapshot();
  EXPECT_EQ(read(path), state::encodeFile(st));
  EXPECT_EQ(st.download.bytes, 500);
  EXPECT_EQ(st.prepareJob->download.bytes, 500);
}

// With a 20 ms progress interval, a steady stream of reports reaches the disk with no durable
// change. Each poll adds one byte and reopens the file until the file shows the count just
// reported.
TEST_F(StoreTest, DeferredProgressIsWrittenOnceTheIntervalPassed) {
  std::string path = dir.file("state.json");
  auto s = downloadingStore(path, {.progressWriteInterval = std::chrono::milliseconds(20)});
  ASSERT_TRUE(s);
  int64_t bytes = 0;
  // Reports keep coming, as they do while a download runs.
  EXPECT_TRUE(testsupport::eventually([&] {
    ++bytes;
    EXPECT_FALSE(s->Update([&](RuntimeState& st) { reportProgress(st, bytes); }));
    auto back = Store::New(path);
    return back && (*back)->Snapshot().download.bytes == bytes;
  }));
  // Once the condition holds, the live store and the file agree exactly.
  EXPECT_EQ(read(path), state::encodeFile(s->Snapshot()));
}

// Destroying the store or calling Close writes deferred progress. After Close, progress is written
// at once, and a second Close with nothing pending leaves the file's identity unchanged.
TEST_F(StoreTest, CloseAndDestructorWriteDeferredProgress) {
  std::string path = dir.file("dropped/state.json");
  auto dropped = downloadingStore(path);
  ASSERT_TRUE(dropped);
  ASSERT_FALSE(dropped->Update([](RuntimeState& st) { reportProgress(st, 600); }));
  RuntimeState last = dropped->Snapshot();
  // Dropping the only shared_ptr runs the destructor, which must write the 600-byte report.
  dropped.reset();
  EXPECT_EQ(read(path), state::encodeFile(last));

  path = dir.file("closed/state.json");
  auto closed = downloadingStore(path);
  ASSERT_TRUE(closed);
  ASSERT_FALSE(closed->Update([](RuntimeState& st) { reportProgress(st, 700); }));
  ASSERT_FALSE(closed->Close());
  EXPECT_EQ(read(path), state::encodeFile(closed->Snapshot()));
  // After Close nothing waits: the process may end without destroying the store.
  ASSERT_FALSE(closed->Update([](RuntimeState& st) { reportProgress(st, 800); }));
  EXPECT_EQ(read(path), state::encodeFile(closed->Snapshot()));
  FileIdentity after = identity(path);
  ASSERT_FALSE(closed->Close());
  EXPECT_TRUE(identity(path) == after);
}

// If the folder was removed while progress was pending, destroying the store does not recreate the
// folder to write it.
TEST_F(StoreTest, DroppedStoreOfARemovedFolderDoesNotBringItBack) {
  std::string path = dir.file("ws/state.json");
  auto s = downloadingStore(path);
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Update([](RuntimeState& st) { reportProgress(st, 100); }));
  ASSERT_FALSE(base::removeAll(dir.file("ws")));
  s.reset();
  EXPECT_FALSE(base::statPath(dir.file("ws")));
}

// Snapshot returns an independent copy: editing its forward list, a forward's port or its optional
// job leaves the store's record unchanged.
TEST_F(StoreTest, SnapshotIsDeepCopy) {
  auto s = open(dir.file("state.json"));
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Update([](RuntimeState& st) {
    st.portForwards = {mapping("a", 2222)};
    st.prepareJob = state::PrepareJobState{};
    st.prepareJob->status = "running";
  }));
  RuntimeState copy = s->Snapshot();
  copy.portForwards[0].hostPort = 1;
  copy.portForwards.push_back(mapping("b", 3333));
  copy.prepareJob->status = "failed";
  RuntimeState now = s->Snapshot();
  ASSERT_EQ(now.portForwards.size(), 1u);
  EXPECT_EQ(now.portForwards[0].hostPort, 2222);
  EXPECT_EQ(now.prepareJob->status, "running");
}

// Eight writers each append forty forwards and set vmPid to the list size inside one Update. A
// reader meanwhile checks that both values are always in step, so no snapshot shows half an
// update. A final vmPid of 320 proves no update was lost, and the file equals the last record.
TEST_F(StoreTest, ConcurrentUpdatesLeaveLastRecordInFile) {
  auto s = open(dir.file("state.json"));
  ASSERT_TRUE(s);
  constexpr int kThreads = 8, kRounds = 40;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      RuntimeState st = s->Snapshot();
      EXPECT_EQ(static_cast<int64_t>(st.portForwards.size()), st.vmPid);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        base::Error err = s->Update([&](RuntimeState& st) {
          // The host port comes from the current vmPid, so each function reads the record as the
          // previous Update left it.
          st.portForwards.push_back(mapping(fmt::format("{}-{}", t, r), 1000 + st.vmPid));
          st.vmPid = static_cast<int64_t>(st.portForwards.size());
          st.lastError = fmt::format("thread {} round {}", t, r);
        });
        EXPECT_FALSE(err) << err.text();
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();

  RuntimeState last = s->Snapshot();
  EXPECT_EQ(last.vmPid, kThreads * kRounds);
  EXPECT_EQ(read(s->path()), state::encodeFile(last));
}

// Six threads make thirty durable changes each while progress-only reports stream alongside. Each
// change must be in the file when its Update returns, so reopening right away must show at least
// that change's counter. Close then writes the last progress, so file and memory both end at 180.
TEST_F(StoreTest, ConcurrentDurableChangesAreInTheFileWhenUpdateReturns) {
  std::string path = dir.file("state.json");
  auto s = downloadingStore(path);
  ASSERT_TRUE(s);
  constexpr int kThreads = 6, kRounds = 30;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> bytes{0};
  // Progress reports and snapshots run alongside the durable changes.
  std::thread reporter([&] {
    while (!stop) {
      int64_t b = ++bytes;
      EXPECT_FALSE(s->Update([&](RuntimeState& st) { reportProgress(st, b); }));
    }
  });
  std::thread reader([&] {
    while (!stop) {
      RuntimeState st = s->Snapshot();
      // lastError and vmPid change together in one Update, so a mismatch would expose a torn
      // snapshot.
      EXPECT_EQ(st.lastError, st.vmPid == 0 ? "" : fmt::format("change {}", st.vmPid));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        int64_t mine = 0;
        base::Error err = s->Update([&](RuntimeState& st) {
          mine = ++st.vmPid;
          st.lastError = fmt::format("change {}", st.vmPid);
        });
        ASSERT_FALSE(err) << err.text();
        // The file holds this change or a later one: changes only add up.
        auto back = Store::New(path);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_GE((*back)->Snapshot().vmPid, mine);
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reporter.join();
  reader.join();
  ASSERT_FALSE(s->Close());
  RuntimeState last = s->Snapshot();
  EXPECT_EQ(last.vmPid, kThreads * kRounds);
  EXPECT_EQ(read(path), state::encodeFile(last));
}

// A child process given the path is expected to keep writing numbered rounds and is killed with
// SIGKILL at a random moment. Each time, the file must still load, show a later round than before,
// and hold a consistent record for that round.
TEST_F(StoreTest, KillDuringWriteNeverLeavesUnloadableFile) {
  std::string path = dir.file("state.json");
  // The fixed seed gives the same sleep pattern on every run.
  std::mt19937 rng(12345);
  // The round stored in the file; 0 before any write.
  auto storedRound = [&]() -> int64_t {
    auto s = Store::New(path);
    // -1 marks a file that failed to load; it never exceeds before, so polling continues.
    return s ? (*s)->Snapshot().vmPid : -1;
  };
  int64_t before = 0;
  for (int i = 0; i < 15; ++i) {
    base::SpawnOptions opts;
    opts.program = STATE_CRASH_WRITER;
    opts.args = {path};
    opts.output = base::OutputMode::Inherit;
    auto child = base::Process::spawn(opts);
    ASSERT_TRUE(child) << child.error().text();
    // This run has written at least once: a kill before its first write
    // would prove nothing.
    ASSERT_TRUE(testsupport::eventually([&] { return storedRound() > before; })) << "round " << i;
    // Sleeps between 2 and about 22 ms, so the kill lands at varied points of a write.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 20000));
    ASSERT_FALSE((*child)->signal(SIGKILL));
    auto status = (*child)->wait(base::Context::background());
    ASSERT_TRUE(status);
    // Confirms the child died from the kill and did not exit by itself.
    ASSERT_EQ(status->signal, SIGKILL) << status->text();

    auto s = Store::New(path);
    ASSERT_TRUE(s) << "round " << i << ": " << s.error().text();
    RuntimeState st = (*s)->Snapshot();
    EXPECT_GT(st.vmPid, before) << "round " << i;
    before = st.vmPid;
    EXPECT_EQ(st.lastError, fmt::format("round={}", st.vmPid));
    // For example, round 205 must hold 6 forwards (205 % 200 + 1), and the last one must have the
    // id pf-205-5.
    ASSERT_EQ(static_cast<int64_t>(st.portForwards.size()), st.vmPid % 200 + 1);
    EXPECT_EQ(st.portForwards.back().id, fmt::format("pf-{}-{}", st.vmPid, st.vmPid % 200));
  }
}

}  // namespace
