#include "matrix/timeline/reducer_test_support.hpp"

#include <random>

namespace matrix::timeline::testing {
namespace {

// A recorded-like history: messages over several days with edits, reactions, redactions,
// replies, thread replies and receipts, fed in mixed inputs (live events, older pages, echoes,
// receipts, the read marker). After every input, the mirror built only from batches must equal
// items() (the Harness checks it).
TEST(ReducerReplay, EveryBatchReplayedOntoTheSnapshotGivesTheItems) {
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const char* senders[] = {kAlice, kBob, kCarol, kMe};
    std::vector<json> history;
    std::vector<std::string> messages;
    for (int i = 0; i < 160; ++i) {
      const std::string id = "$" + std::to_string(i);
      const Timestamp ts = kT0 + static_cast<Timestamp>(i) * 3'000'000;  // crosses several days
      const char* sender = senders[rng() % 4];
      const int kind = messages.empty() ? 0 : static_cast<int>(rng() % 8);
      const std::string target = messages.empty() ? "" : messages[rng() % messages.size()];
      switch (kind) {
        case 1: history.push_back(reaction(id, sender, target, rng() % 2 ? "👍" : "🎉", ts)); break;
        case 2: history.push_back(edit(id, sender, target, "edit " + id, ts)); break;
        case 3: history.push_back(redaction(id, rng() % 2 ? kMod : sender, target, RedactsIn::both, ts)); break;
        case 4: history.push_back(reply(id, sender, "re " + id, target, ts)); messages.push_back(id); break;
        case 5: history.push_back(threaded(id, sender, "thread " + id, target, ts)); break;
        default: history.push_back(text(id, sender, "msg " + id, ts)); messages.push_back(id);
      }
    }

    Harness h;
    // The newest third arrives live first, the rest through back-pagination in pages of 20,
    // interleaved with more live events, echoes, receipts and the read marker.
    const std::size_t split = history.size() * 2 / 3;
    std::size_t live_end = split;
    h.live(std::vector<json>(history.begin() + static_cast<long>(split), history.begin() + static_cast<long>(split + 10)));
    live_end += 10;
    std::size_t old_start = split;
    int txn = 0;
    while (old_start > 0 || live_end < history.size()) {
      switch (rng() % 5) {
        case 0:
          if (old_start > 0) {
            std::size_t from = old_start >= 20 ? old_start - 20 : 0;
            std::vector<json> page(history.begin() + static_cast<long>(from), history.begin() + static_cast<long>(old_start));
            std::reverse(page.begin(), page.end());
            old_start = from;
            h.older(page, from == 0);
          }
          break;
        case 1:
          if (live_end < history.size()) h.live({history[live_end++]});
          break;
        case 2: {
          const std::string t = "txn" + std::to_string(txn++);
          h.check(h.reducer.echo_queued({t, "m.room.message", {{"msgtype", "m.text"}, {"body", t}}, kT0}));
          if (rng() % 2) h.check(h.reducer.echo_removed(t));
          break;
        }
        case 3:
          h.check(h.reducer.set_receipts(
              {{senders[rng() % 3], "$" + std::to_string(rng() % history.size()), kT0 + rng() % 1000, std::nullopt}}));
          break;
        default:
          h.check(h.reducer.set_fully_read("$" + std::to_string(rng() % history.size())));
      }
    }
    EXPECT_TRUE(h.reducer.reached_start());
    // Every history event was taken in exactly once (echoes left queued come on top).
    for (const auto& e : history) EXPECT_TRUE(h.reducer.has_event(e["event_id"].get<std::string>()));
  }
}

}  // namespace
}  // namespace matrix::timeline::testing
