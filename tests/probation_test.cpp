// Probation of cloud changes: the decisions, step by step against a clock the
// test moves, and the files that carry a probation over a restart.
#include "agent/probation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cloud/cache.h"
#include "cloud/cloud_client.h"
#include "cloud/probation_file.h"
#include "test_support.h"

namespace {

using agent::ChangeKind;
using agent::Probation;
using V = Probation::Verdict;
using namespace std::chrono_literals;

// One step of a run: at seconds after the start, an operation and what it must give.
struct Step {
  // Seconds after t0, the run's fixed start.
  int at;
  std::string op;  // poll+ poll- change due[:evidence] rolledback holds wants
  // The version for change and holds steps.
  int ver = 0;
  int prev = 0;      // change: the version replaced, -1 none
  std::string want = "";  // poll/due: the verdict; change: "probation" or "none"; holds, wants: "yes" or "no"
};

// window is the probation length in seconds; the steps run in order against one Probation.
struct Case {
  std::string name;
  int window;
  std::vector<Step> steps;
};

// Spells verdicts as the table does, so a mismatch prints a word; "?" appears only for a value
// outside the five.
std::string verdictName(V v) {
  switch (v) {
    case V::None: return "none";
    case V::Confirmed: return "confirmed";
    case V::Lapsed: return "lapsed";
    case V::Rollback: return "rollBack";
    case V::Kept: return "kept";
  }
  return "?";
}

// Each case builds a fresh Probation with its window, a first hold of 100 s and a cap of 300 s,
// and replays its steps at t0 plus their seconds.
TEST(Probation, Table) {
  // A change opens probation only with a version in force before and a non-zero window. At the
  // deadline the verdict is rollBack when the poll before the change's poll answered and none has
  // since, and lapsed when it had not or there was none. A rollback holds that version back for
  // 100 s, then 200 s, then a 300 s cap. Confirming restarts the back-off at 100 s, and a change
  // to another version ends the hold.
  const Case cases[] = {
      {"no answer after a healthy poll rolls back at the deadline",
       10,
       {{0, "poll+"}, {1, "poll+"}, {1, "change", 2, 1, "probation"}, {5, "poll-", 0, 0, "none"},
        {10, "due", 0, 0, "none"}, {11, "due", 0, 0, "rollBack"}, {11, "rolledback"},
        {12, "holds", 2, 0, "yes"}, {110, "holds", 2, 0, "yes"}, {111, "holds", 2, 0, "no"},
        {12, "holds", 3, 0, "no"}}},
      {"one answer confirms",
       10,
       {{0, "poll+"}, {1, "poll+"}, {1, "change", 2, 1, "probation"}, {2, "wants", 0, 0, "yes"},
        {3, "poll-", 0, 0, "none"}, {3, "wants", 0, 0, "no"},
        {5, "poll+", 0, 0, "confirmed"}, {30, "due", 0, 0, "none"}}},
      {"a teardown is on probation like an apply",
       10,
       {{0, "poll+"}, {1, "poll+"}, {1, "change", 4, 3, "probation"}, {11, "due", 0, 0, "rollBack"}}},
      {"a service unreachable before the change: the window lapses, nothing is undone",
       10,
       {{0, "poll-"}, {1, "poll+"}, {1, "change", 2, 1, "probation"}, {11, "due", 0, 0, "lapsed"},
        {12, "due", 0, 0, "none"}, {12, "holds", 2, 0, "no"}}},
      {"the first poll after a start has no poll before it",
       10,
       {{0, "poll+"}, {0, "change", 2, 1, "probation"}, {10, "due", 0, 0, "lapsed"}}},
      {"nothing in force before: nothing to go back to",
       10,
       {{0, "poll+"}, {1, "poll+"}, {1, "change", 1, -1, "none"}, {20, "due", 0, 0, "none"}}},
      {"a window of 0 turns probation off",
       0,
       {{0, "poll+"}, {1, "poll+"}, {1, "change", 2, 1, "none"}, {20, "due", 0, 0, "none"}}},
      {"the same version again: retried after 100 s, then 200 s, then the 300 s cap",
       10,
       {{0, "poll+"}, {1, "poll+"}, {1, "change", 2, 1, "probation"}, {11, "due", 0, 0, "rollBack"},
        {11, "rolledback"}, {50, "poll+"}, {110, "holds", 2, 0, "yes"}, {111, "poll+"},
        {111, "holds", 2, 0, "no"}, {111, "change", 2, 1, "probation"},
        {121, "due", 0, 0, "rollBack"}, {121, "rolledback"}, {320, "holds", 2, 0, "yes"},
        {321, "holds", 2, 0, "no"}, {321, "poll+"}, {321, "change", 2, 1, "probation"},
        {331, "due", 0, 0, "rollBack"}, {331, "rolledback"}, {630, "holds", 2, 0, "yes"},
        {631, "holds", 2, 0, "no"}, {631, "poll+"}, {631, "change", 2, 1, "probation"},
        {632, "poll+", 0, 0, "confirmed"}, {633, "holds", 2, 0, "no"}}},
      {"a retried version that holds starts the back-off afresh",
       10,
       {{0, "poll+"}, {1, "poll+"}, {1, "change", 2, 1, "probation"}, {11, "rolledback"},
        {111, "poll+"}, {111, "change", 2, 1, "probation"}, {112, "poll+", 0, 0, "confirmed"},
        {113, "poll+"}, {113, "change", 2, 3, "probation"}, {123, "rolledback"},
        {222, "holds", 2, 0, "yes"}, {223, "holds", 2, 0, "no"}}},
      {"a healthy tunnel at the deadline keeps the change, and nothing is held back",
       10,
       {{0, "poll+"}, {1, "poll+"}, {1, "change", 2, 1, "probation"}, {10, "due:healthy", 0, 0, "none"},
        {11, "due:healthy", 0, 0, "kept"}, {12, "due:broken", 0, 0, "none"},
        {12, "holds", 2, 0, "no"}}},
      {"a tunnel the watch has not looked at yet puts the verdict off",
       10,
       {{0, "poll+"}, {1, "poll+"}, {1, "change", 2, 1, "probation"}, {11, "due:unseen", 0, 0, "none"},
        {15, "due:unseen", 0, 0, "none"}, {16, "due:broken", 0, 0, "rollBack"}}},
      {"a watch that never looks holds the verdict off for one more window only",
       10,
       {{0, "poll+"}, {1, "poll+"}, {1, "change", 2, 1, "probation"}, {20, "due:unseen", 0, 0, "none"},
        {21, "due:unseen", 0, 0, "rollBack"}}},
      {"a broken tunnel proves nothing when the service was unreliable before",
       10,
       {{0, "poll-"}, {1, "poll+"}, {1, "change", 2, 1, "probation"}, {11, "due:broken", 0, 0, "lapsed"}}},
      {"an answer confirms whatever the tunnel shows",
       10,
       {{0, "poll+"}, {1, "poll+"}, {1, "change", 2, 1, "probation"}, {5, "poll+", 0, 0, "confirmed"},
        {11, "due:broken", 0, 0, "none"}}},
      {"another version goes ahead at once and ends the hold",
       10,
       {{0, "poll+"}, {1, "poll+"}, {1, "change", 2, 1, "probation"}, {11, "due", 0, 0, "rollBack"},
        {11, "rolledback"}, {12, "poll+"}, {12, "holds", 3, 0, "no"},
        {12, "change", 3, 1, "probation"}, {13, "holds", 2, 0, "no"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probation p({std::chrono::seconds(c.window), 100s, 300s});
    // A fixed start, so every step's time is exact and no real clock is read.
    const auto t0 = agent::ProbationClock::time_point{} + 1000h;
    for (const Step& s : c.steps) {
      SCOPED_TRACE("at " + std::to_string(s.at) + " " + s.op);
      auto now = t0 + std::chrono::seconds(s.at);
      if (s.op == "poll+" || s.op == "poll-") {
        // A successful poll during probation gives confirmed; a failed one gives none.
        std::string got = verdictName(p.polled(s.op == "poll+"));
        // An empty want runs the poll only for its effect on later steps.
        if (!s.want.empty()) {
          EXPECT_EQ(got, s.want);
        }
      } else if (s.op == "change") {
        std::optional<int32_t> prev;
        // prev -1 stands for no version in force, passed as an empty optional.
        if (s.prev >= 0) prev = s.prev;
        auto got = p.changed(s.ver, prev, ChangeKind::Apply, now);
        EXPECT_EQ(got ? "probation" : "none", s.want);
        if (got) {
          // The deadline is the change time plus the window: a change at 1 s with a 10 s window is
          // due at 11 s, so due at 10 s still gives none.
          EXPECT_EQ(got->deadline, now + std::chrono::seconds(c.window));
          EXPECT_EQ(got->prevVer, s.prev);
          // active() returns the same record that changed gave.
          EXPECT_EQ(p.active(), got);
        }
      } else if (s.op.starts_with("due")) {
        // A plain due step passes Unwatched, and the verdict then rests on the polls alone.
        agent::Evidence ev = agent::Evidence::Unwatched;
        if (s.op == "due:healthy") ev = agent::Evidence::Healthy;
        if (s.op == "due:unseen") ev = agent::Evidence::Unseen;
        if (s.op == "due:broken") ev = agent::Evidence::Broken;
        // Healthy at the deadline gives kept and leaves no hold. Unseen puts the verdict off, at
        // most one window past the deadline (21 s for a deadline of 11 s). Broken gives rollBack,
        // or lapsed when the service did not answer before the change.
        EXPECT_EQ(verdictName(p.due(now, ev)), s.want);
      } else if (s.op == "rolledback") {
        // Read before rolledBack, since afterwards active() is empty.
        int32_t was = p.active()->ver;
        // rolledBack ends the probation and starts the hold from now: a rollback at 11 s holds
        // version 2 through 110 s, and holdsBack is false from 111 s.
        p.rolledBack(now);
        EXPECT_FALSE(p.active());
        ASSERT_TRUE(p.lastRollback());
        EXPECT_EQ(p.lastRollback()->ver, was);
      } else if (s.op == "holds") {
        // holdsBack is about one version: after version 2 is rolled back, version 3 is not held.
        EXPECT_EQ(p.holdsBack(s.ver, now) ? "yes" : "no", s.want);
      } else if (s.op == "wants") {
        // Right after a change wantsPoll is true; once a poll has come, even a failed one, it is
        // false.
        EXPECT_EQ(p.wantsPoll() ? "yes" : "no", s.want);
      } else {
        FAIL() << "unknown step";
      }
    }
  }
}

// The evidence a tunnel gives against a change, from one look of the watch.
TEST(Probation, Judge) {
  using agent::Evidence;
  using Names = std::optional<std::vector<std::string>>;
  // seen is whether the device exists, plus each peer's name and up state; upBefore names the
  // peers up before the change, or is empty when that is not known.
  struct Case {
    std::string name;
    bool applyFailed;
    agent::TunnelSeen seen;
    Names upBefore;
    Evidence want;
  };
  const std::vector<std::string> hubUp = {"hub"};
  // Broken when the apply failed, the device is missing, or a peer up before is now down; peers
  // that were down before, new or removed don't count. When upBefore is unknown, every peer seen
  // must be up.
  const Case cases[] = {
      {"every peer up", false, {true, {{"hub", true}, {"b2", true}}}, hubUp, Evidence::Healthy},
      {"a peer that was up is down", false, {true, {{"hub", false}, {"b2", true}}}, hubUp,
       Evidence::Broken},
      {"a peer that was down before stays down", false, {true, {{"hub", true}, {"b2", false}}}, hubUp,
       Evidence::Healthy},
      {"a new peer not up yet", false, {true, {{"hub", true}, {"b9", false}}}, hubUp, Evidence::Healthy},
      {"the peer up before was removed", false, {true, {{"b2", false}}}, hubUp, Evidence::Healthy},
      {"no peer was up before", false, {true, {{"hub", false}}}, Names(std::vector<std::string>{}),
       Evidence::Healthy},
      {"peers before unknown: every peer must be up", false, {true, {{"hub", true}, {"b2", false}}},
       std::nullopt, Evidence::Broken},
      {"peers before unknown, all up", false, {true, {{"hub", true}}}, std::nullopt, Evidence::Healthy},
      {"the device is missing", false, {false, {}}, Names(std::vector<std::string>{}), Evidence::Broken},
      {"the apply failed", true, {true, {{"hub", true}}}, hubUp, Evidence::Broken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agent::Judge(c.applyFailed, c.seen, c.upBefore), c.want);
  }
}

TEST(Probation, RemovedPeers) {
  // Builds a config holding only peers, each from a name and a public key.
  auto cfg = [](std::vector<std::pair<std::string, std::string>> peers) {
    site::Config c;
    for (auto& [name, key] : peers) {
      site::Peer p;
      p.Name = name;
      p.PublicKey = key;
      c.Peers.push_back(p);
    }
    return c;
  };
  struct Case {
    std::string name;
    site::Config before, after;
    std::vector<std::string> want;
  };
  // A peer whose name is gone from after is removed. A name held by one peer before and after
  // counts as replaced, even under a new key. Among peers sharing a name, each one whose key is
  // gone is removed. Results keep before's order.
  const Case cases[] = {
      {"one removed", cfg({{"hub", "k1"}, {"branch-b", "k2"}}), cfg({{"hub", "k1"}}), {"branch-b/k2"}},
      {"a new key under the same name is replaced, not removed", cfg({{"hub", "k1"}}),
       cfg({{"hub", "k9"}}), {}},
      {"a peer renamed is removed under its old name", cfg({{"hub", "k1"}}), cfg({{"hq", "k1"}}),
       {"hub/k1"}},
      {"added peers remove nothing", cfg({{"hub", "k1"}}), cfg({{"hub", "k1"}, {"b3", "k3"}}), {}},
      {"all removed", cfg({{"a", "k1"}, {"b", "k2"}}), cfg({}), {"a/k1", "b/k2"}},
      {"of two peers sharing a name, the one whose key is gone", cfg({{"x", "k1"}, {"x", "k2"}}),
       cfg({{"x", "k1"}}), {"x/k2"}},
      {"a shared name under new keys: both gone", cfg({{"x", "k1"}, {"x", "k2"}}), cfg({{"x", "k9"}}),
       {"x/k1", "x/k2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    // Each removed peer is printed as name/key so rows compare as strings.
    for (const auto& p : agent::RemovedPeers(c.before, c.after)) got.push_back(p.Name + "/" + p.PublicKey);
    EXPECT_EQ(got, c.want);
  }
}

TEST(ProbationFile, RoundTripAndMode) {
  testtools::TempDir tmp;
  const std::string path = tmp.File("state/probation.json");
  // ver 7, prev_ver 6, kind teardown, a deadline, answered_before true, and an empty up_before
  // that is written as null.
  cloud::ProbationRecord rec{7, 6, "teardown", 1700000000, true, {}};
  // Under umask 0 a new file keeps the mode it is created with, so the 0600 below is the mode
  // WriteProbation gives it, not one the umask narrowed.
  mode_t old = umask(0);
  auto r = cloud::WriteProbation(path, rec);
  umask(old);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(cloud::ReadProbation(path), rec);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The exact layout: two-space indent, fields in record order, no newline at the end.
  EXPECT_EQ(testtools::ReadFile(path),
            "{\n  \"ver\": 7,\n  \"prev_ver\": 6,\n  \"kind\": \"teardown\",\n"
            "  \"deadline\": 1700000000,\n  \"answered_before\": true,\n  \"up_before\": null\n}");
  // The peers up before: known, even when none was, or unknown (null).
  for (std::vector<std::string> names : {std::vector<std::string>{"hub", "b2"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(names.size());
    rec.UpBefore = names;
    // nonNil marks the list as known, so an empty one reads back as an empty list, not as null.
    rec.UpBefore.nonNil = true;
    ASSERT_TRUE(cloud::WriteProbation(path, rec));
    auto back = cloud::ReadProbation(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::vector<std::string>(back->UpBefore), names);
    EXPECT_FALSE(back->UpBefore.IsNil());
  }
  // Too many to be read back: written as unknown, the rest of the record kept.
  rec.UpBefore = std::vector<std::string>(3000, std::string(100, 'p'));
  ASSERT_TRUE(cloud::WriteProbation(path, rec));
  auto back = cloud::ReadProbation(path);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->UpBefore.IsNil());
  EXPECT_EQ(back->Ver, 7);
}

// The state directory is the agent's, but what it finds there is checked as
// if anyone could have put it there.
TEST(ProbationFile, HostileFilesAreIgnored) {
  testtools::TempDir tmp;
  struct Case {
    std::string name;
    std::string content;
  };
  // Each row breaks one check: kind must be known, ver and prev_ver must differ, deadline must be
  // present and not negative, ver must fit in int32, nothing may follow the object, the top level
  // must be an object, up_before must be a list, and the file may not exceed kMaxProbationBytes.
  const Case cases[] = {
      {"unknown kind", R"({"ver":2,"prev_ver":1,"kind":"reboot","deadline":5})"},
      {"same versions", R"({"ver":2,"prev_ver":2,"kind":"apply","deadline":5})"},
      {"no deadline", R"({"ver":2,"prev_ver":1,"kind":"apply"})"},
      {"negative deadline", R"({"ver":2,"prev_ver":1,"kind":"apply","deadline":-5})"},
      {"version out of range", R"({"ver":2147483648,"prev_ver":1,"kind":"apply","deadline":5})"},
      {"trailing text", R"({"ver":2,"prev_ver":1,"kind":"apply","deadline":5} x)"},
      {"not an object", R"([2,1,"apply",5])"},
      {"peers not a list", R"({"ver":2,"prev_ver":1,"kind":"apply","deadline":5,"up_before":"hub"})"},
      {"oversized", R"({"ver":2,"prev_ver":1,"kind":"apply","deadline":5,"pad":")" +
                        std::string(cloud::kMaxProbationBytes, 'x') + "\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case rewrites the same file, so each read sees only its own content.
    std::string path = tmp.Write("p.json", c.content);
    EXPECT_FALSE(cloud::ReadProbation(path));
  }
  // The smallest record accepted: answered_before and up_before may be left out.
  std::string good = tmp.Write("good.json", R"({"ver":2,"prev_ver":1,"kind":"apply","deadline":5})");
  ASSERT_TRUE(cloud::ReadProbation(good));
  // Not through a link, not from a FIFO (which would block), not a directory.
  ASSERT_EQ(symlink(good.c_str(), tmp.File("link").c_str()), 0);
  EXPECT_FALSE(cloud::ReadProbation(tmp.File("link")));
  ASSERT_EQ(mkfifo(tmp.File("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(cloud::ReadProbation(tmp.File("fifo")));
  // tmp.path() is the directory itself.
  EXPECT_FALSE(cloud::ReadProbation(tmp.path()));
  // A missing file gives no record, the same as a refused one.
  EXPECT_FALSE(cloud::ReadProbation(tmp.File("missing")));
}

// Any envelope proves the path to the service, a refusal included; a body
// that is not one (a proxy's error page, nothing) does not.
TEST(ProbationAnswer, WhatCountsAsAnAnswer) {
  testtools::TempDir tmp;
  struct Case {
    long status;
    std::string body;
    bool answered;
  };
  // Only whether the body is an envelope counts: code 0 with a bad data field, or with no data,
  // still answers, while the 502 page, an empty body and a cut-off object do not.
  const Case cases[] = {
      {200, R"({"code":0,"data":{"ver":3}})", true},
      {200, R"({"code":0,"data":{"ver":"x"}})", true},
      {200, R"({"code":0})", true},
      {200, R"({"code":500,"msg":"服务维护中"})", true},
      {200, R"({"code":410,"msg":"x"})", true},
      {200, R"({"code":403,"msg":"尚未确认绑定"})", true},
      {502, "<html><body>502 Bad Gateway</body></html>", false},
      {200, "", false},
      {200, R"({"code":0,"data":)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Starts at the opposite of the expectation, so a decodeAnswer that never sets answered fails
    // the check.
    bool answered = !c.answered;
    (void)cloud::decodeAnswer(c.status, c.body, tmp.File("marker"), &answered);
    EXPECT_EQ(answered, c.answered);
  }
}

}  // namespace
