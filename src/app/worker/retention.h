#pragma once
// Retention: incident data is kept only as long as each workspace allows.
// One pass, in this order:
//
//   - invitations that expired more than 30 days ago are deleted;
//   - per workspace, resolved incidents older than its body period
//     (`body_retention_days`) lose their description and labels, their
//     comments read "[Удалено по сроку хранения]" and their post-mortems'
//     contents are cleared; deliveries of every resolved incident whose
//     description is empty get the incident's current description and
//     labels in their payload copies; resolved incidents older than its
//     metadata period (`metadata_retention_days`) are deleted with their
//     post-mortems and everything the database cascades to (timeline,
//     deliveries, comments, phone notifications);
//   - audit rows older than their workspace's audit period;
//   - expired sessions, pairing codes and sign-in states;
//   - event records older than 180 days whose incident is gone.
//
// Ages of incidents count from their last update, and only resolved ones
// age: an incident that is reopened stops ageing. A workspace whose
// settings lack a period keeps everything that period governs.
//
// The pass works in batches, each its own short transaction, so it never
// holds locks that stall intake and never loses finished work to one late
// failure: every batch that committed stays done. A call returns when the
// pass is complete or when its time is up; the next call resumes where the
// last one stopped. Rows that are already blank are left alone, so a batch
// repeated after a failure changes nothing twice.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "db/pool.h"

namespace ravenly {

inline constexpr const char* kErasedCommentBody = "[Удалено по сроку хранения]";

class Retention {
 public:
  struct Options {
    // Rows per transaction of the phases that delete single rows.
    int batchSize = 500;
    // Incidents per transaction. Deleting an incident deletes its history,
    // deliveries, comments and phone notifications with it, so these batches
    // are smaller: each stays a short transaction well inside the statement
    // time limit.
    int incidentBatchSize = 100;
    // How long one call may work; the rest of the pass waits for the next
    // call, so the timers and senders of the next worker cycles still run
    // on time.
    std::chrono::nanoseconds budget = std::chrono::seconds(5);
    // A call also stops this long before its context's deadline.
    std::chrono::nanoseconds deadlineMargin = std::chrono::seconds(5);
    // Batches one call may commit at most; 0: no limit besides the time.
    int maxBatches = 0;
  };

  Retention(db::Pool& pool, const Clock& clock) : Retention(pool, clock, Options{}) {}
  Retention(db::Pool& pool, const Clock& clock, Options options)
      : pool_(pool), clock_(clock), options_(options) {}

  // Works on the pass from where the last call stopped. True when the pass
  // is complete (the next call starts a new one), false when the call's time
  // or batches ran out first. Throws the first database error; the failed
  // batch is rolled back and the next call starts with it again.
  bool run(const Context& ctx);

 private:
  // Where the pass stands. Keys are kept as text in the database's own
  // ordering; every batch continues after the last key of the one before.
  struct Cursor {
    int phase = 0;
    std::vector<std::string> workspaces;  // of the incident phase, read when it starts
    std::size_t workspace = 0;
    std::string keyA;
    std::string keyB;
  };

  // One batch of the current phase, committed; false when the phase (or the
  // workspace in the incident phase) has nothing more to do.
  bool batch(const Context& ctx);
  bool incidentBatch(const Context& ctx);
  void nextPhase();
  bool timeLeft(const Context& ctx, Clock::Steady started, int batches) const;

  db::Pool& pool_;
  const Clock& clock_;
  const Options options_;
  // Touched only by run(), which the worker never runs twice at once.
  Cursor cursor_;
};

}  // namespace ravenly
