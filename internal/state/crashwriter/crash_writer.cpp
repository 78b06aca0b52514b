// Usage: state_crash_writer <state file>
// Updates the store forever with records large enough that a kill often
// lands inside a write. Each record is self-consistent: lastError names the
// round and portForwards holds round % 200 + 1 entries, so a reader can tell
// a whole record from a mixed one. Rounds go on from the stored one, so each
// run's writes can be told from those of the runs before.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "internal/state/state.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: state_crash_writer <state file>\n");
    return 2;
  }
  auto store = state::Store::New(argv[1]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().text().c_str());
    return 1;
  }
  const std::string filler(4096, 'x');
  for (int64_t round = (*store)->Snapshot().vmPid + 1;; ++round) {
    base::Error err = (*store)->Update([&](state::RuntimeState& st) {
      st.lastError = fmt::format("round={}", round);
      st.preparedIsoFingerprint = filler;
      st.vmPid = round;
      st.portForwards.clear();
      for (int64_t i = 0; i <= round % 200; ++i) {
        portforward::Mapping m;
        m.id = fmt::format("pf-{}-{}", round, i);
        m.protocol = "tcp";
        m.hostPort = 10000 + i;
        m.guestAddress = "10.0.2.15";
        m.guestPort = 80;
        m.enabled = true;
        st.portForwards.push_back(m);
      }
    });
    if (err) {
      std::fprintf(stderr, "%s\n", err.text().c_str());
      return 1;
    }
  }
}
