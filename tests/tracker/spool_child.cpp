// Spools large match documents into an outbox (the server address refuses connections) and
// prints "spooled <id>" after each one is in place, until it is killed.
#include <cstdio>
#include <string>

#include "tracker/pusher.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tracker_spool_child OUTBOX DEAD_URL\n");
    return 2;
  }
  std::freopen("/dev/null", "w", stderr);  // one warning per document otherwise
  tracker::Pusher p(argv[2], "00000000000000000000000000000000000000000000000000000000deadbeef",
                    argv[1], {});
  for (int i = 0;; ++i) {
    fortnite::MatchDoc d;
    d.ReplayID = "crash-" + std::to_string(i % 8);
    d.Stats.Eliminations = i;
    // Many elims make a document of about a hundred kilobytes, so a kill often lands mid-write.
    for (int k = 0; k < 1500; ++k) d.Elims.push_back({k, "killer", "victim", false, k % 7, {}, {}});
    if (!p.Send(core::Context::background(), d)) return 1;
    std::printf("spooled %s %d\n", d.ReplayID.c_str(), i);
    std::fflush(stdout);
  }
}
