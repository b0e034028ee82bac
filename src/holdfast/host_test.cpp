// The host served in this process on a real unix socket, spoken to as the service would.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/process_testing.h"
#include "holdfast/host.h"
#include "holdfast/host_testing.h"
#include "holdfast/served_host_testing.h"

using namespace tolvane;
using namespace tolvane::holdfast;
using namespace tolvane::holdfast::testing;

namespace {

// The host in this process starts terminals with $SHELL: pin it, so every run tests the same
// shell. Set before any test starts a thread.
const bool shellIsBash = (::setenv("SHELL", "/bin/bash", 1), true);

class HostTest : public ServedHost {
 protected:
  hostwire::SessionInfo infoOf(Client& c, const std::string& id) {
    hostwire::Response r = c.call(request(900, "list"));
    for (auto& s : r.Sessions) {
      if (s.ID == id) return s;
    }
    ADD_FAILURE() << "session " << id << " not listed";
    return {};
  }
  void waitFinished(Client& c, const std::string& id) {
    ASSERT_TRUE(eventually([&] { return !infoOf(c, id).Alive; })) << id << " did not finish";
  }
};

TEST_F(HostTest, OpeningLinesAreRefusedWithoutAReplyAndLogged) {
  start();
  struct Case {
    std::string line;
    std::string log;
  } cases[] = {
      {"{\"hello\":2}\n", "connection: service speaks protocol 2, host speaks 1"},
      {"{}\n", "connection: opening line was neither a hello nor an attach"},
      {"{\"hello\":-1,\"service\":\"x\"}\n", "connection: service speaks protocol -1, host speaks 1"},
  };
  for (auto& c : cases) {
    Client cl(path_);
    ASSERT_TRUE(cl.connected());
    cl.greeted();
    cl.send(c.line);
    EXPECT_TRUE(cl.endsWithoutMore()) << c.line;
    EXPECT_TRUE(logged(c.log)) << c.log;
  }
  // Garbage and a peer that stops part-way are logged and survived.
  {
    Client cl(path_);
    cl.greeted();
    cl.send(std::string("\x00\xff\x01 not json\n", 14));
    EXPECT_TRUE(cl.endsWithoutMore());
    EXPECT_TRUE(loggedPrefix("connection: opening line: "));
  }
  {
    Client cl(path_);
    cl.greeted();
    cl.send("{\"hello\":");
  }
  EXPECT_TRUE(logged("connection: opening line: unexpected EOF"));
  // A peer that only reads the hello (the liveness probe) is not logged.
  size_t before = logs().size();
  EXPECT_TRUE(alive(path_));
  {
    Client cl(path_);
    cl.greeted();
  }
  Client ok(path_);
  ok.control();
  EXPECT_EQ(ok.callRaw(request(7, "ping")), R"({"id":7})");
  EXPECT_TRUE(logged("control connection from service test"));
  // The probes' connections are done with (and anything they were to log is logged) once only
  // `ok` is left.
  EXPECT_TRUE(eventually([&] { return host_->conns() == 1; })) << host_->conns();
  auto after = logs();
  for (size_t i = before; i < after.size(); i++) EXPECT_EQ(after[i].rfind("connection:", 0), std::string::npos) << after[i];
}

TEST_F(HostTest, VerbsAndTheirErrorTexts) {
  start();
  Client c(path_);
  c.control();
  hostwire::Request resize0 = request(8, "resize", "ghost");
  struct Case {
    hostwire::Request req;
    std::string reply;
  } cases[] = {
      {request(1, "ping"), R"({"id":1})"},
      {request(2, "list"), R"({"id":2})"},
      {request(3, "open"), R"({"id":3,"error":"open needs a session id"})"},
      {request(4, "kill", "ghost"), R"({"id":4,"error":"no such session: ghost"})"},
      {request(5, "write", "ghost"), R"({"id":5,"error":"no such session: ghost"})"},
      {request(6, "interrupt", "ghost"), R"({"id":6,"error":"no such session: ghost"})"},
      {request(7, "attach", "ghost"),
       R"({"id":7,"error":"attach belongs on a stream connection, not the control connection"})"},
      {resize0, R"({"id":8,"error":"no such session: ghost"})"},
      {request(9, "stop"), R"({"id":9,"error":"unknown verb \"stop\""})"},
      {request(10, "Ping"), R"({"id":10,"error":"unknown verb \"Ping\""})"},
  };
  for (auto& k : cases) EXPECT_EQ(c.callRaw(k.req), k.reply);
  // A start failure leaves no trace: the id can be opened again at once.
  hostwire::Request bad = openRequest(11, "s1", "true");
  bad.WorkDir = dir_ + "/missing";
  hostwire::Response r = c.call(bad);
  EXPECT_NE(r.Error, "");
  EXPECT_TRUE(c.call(request(12, "list")).Sessions.empty());
  EXPECT_EQ(c.call(openRequest(13, "s1", "sleep 30")).Error, "");
  EXPECT_EQ(c.call(openRequest(14, "s1", "sleep 30")).Error, "session already exists");
  hostwire::SessionInfo si = infoOf(c, "s1");
  EXPECT_EQ(si.Command, "sleep 30");
  EXPECT_GT(si.PID, 0);
  EXPECT_TRUE(si.Alive);
  EXPECT_EQ(si.Cols, 80);
  EXPECT_EQ(si.Rows, 24);
  EXPECT_EQ(si.RingCap, 1048576);
  EXPECT_TRUE(logged(base::sprintf("session s1 opened: sleep 30 (pid %lld)", static_cast<long long>(si.PID))));
  hostwire::Request rs = request(15, "resize", "s1");
  rs.Cols = 100;
  rs.Rows = 30;
  EXPECT_EQ(c.call(rs).Error, "");
  EXPECT_EQ(c.call(request(16, "interrupt", "s1")).Error, "");
  // Interrupted sleep ends; the session stays, finished, until killed. A shell that forks the
  // command can take a signal that comes before the fork for itself and then wait the whole sleep,
  // so the interrupt is repeated now and then until the session finishes.
  int polls = 0;
  ASSERT_TRUE(eventually([&] {
    if (!infoOf(c, "s1").Alive) return true;
    if (++polls % 25 == 0) (void)c.call(request(16, "interrupt", "s1"));  // may just have ended
    return false;
  })) << "s1 did not finish";
  si = infoOf(c, "s1");
  EXPECT_EQ(si.Cols, 100);
  EXPECT_EQ(si.Rows, 30);
  EXPECT_GT(si.PID, 0);
  EXPECT_EQ(c.call(openRequest(17, "s1", "true")).Error, "session already exists");
  // A finished session's closed terminal refuses; the size is still recorded.
  hostwire::Request rs2 = request(18, "resize", "s1");
  rs2.Cols = 50;
  rs2.Rows = 10;
  EXPECT_NE(c.call(rs2).Error, "");
  si = infoOf(c, "s1");
  EXPECT_EQ(si.Cols, 50);
  EXPECT_EQ(si.Rows, 10);
  hostwire::Request w = request(19, "write", "s1");
  w.Data = "x";
  EXPECT_NE(c.call(w).Error, "");
  EXPECT_EQ(c.call(request(20, "kill", "s1")).Error, "");
  EXPECT_EQ(c.call(request(21, "kill", "s1")).Error, "no such session: s1");
  EXPECT_EQ(c.call(openRequest(22, "s1", "true")).Error, "");
}

TEST_F(HostTest, LiveStreamThenKillEndsWithTheLastDeliveredSeq) {
  start();
  Client c(path_);
  c.control();
  ASSERT_EQ(c.call(openRequest(1, "cat", "cat")).Error, "");
  Client s(path_);
  hostwire::AttachReply rep = s.attach("cat", 0);
  EXPECT_EQ(rep.Error, "");
  EXPECT_TRUE(rep.Complete);
  hostwire::Request w = request(2, "write", "cat");
  w.Data = "marco\n";
  ASSERT_EQ(c.call(w).Error, "");
  std::string seen;
  std::uint64_t last = rep.Seq;
  while (seen.find("marco\r\nmarco") == std::string::npos) {
    auto f = s.frame();
    ASSERT_TRUE(f.ok()) << f.error().text() << " after " << seen;
    ASSERT_FALSE(f->isEnd());
    EXPECT_GT(f->Seq, last);
    last = f->Seq;
    seen += f->Data;
  }
  // A second stream from the newest frame gets no replay, only what comes next.
  Client s2(path_);
  hostwire::AttachReply rep2 = s2.attach("cat", last);
  EXPECT_TRUE(rep2.Complete);
  EXPECT_EQ(rep2.Seq, last);
  ASSERT_EQ(c.call(request(3, "kill", "cat")).Error, "");
  for (Client* cl : {&s, &s2}) {
    StreamResult r = readUntilEnd(*cl);
    ASSERT_TRUE(r.ended) << r.error;
    std::uint64_t lastDelivered = r.frames.empty() ? last : r.frames.back().Seq;
    EXPECT_EQ(r.endSeq, lastDelivered);
    EXPECT_TRUE(cl->endsWithoutMore());
  }
  EXPECT_TRUE(c.call(request(4, "list")).Sessions.empty());
}

// A service that goes away (restarts, is killed) must not leave its stream connections behind
// while their sessions print nothing: one per session per restart would pile up.
TEST_F(HostTest, StreamEndsWhenItsServiceLeavesEvenWhileTheSessionIsQuiet) {
  start();
  Client c(path_);
  c.control();
  ASSERT_EQ(c.call(openRequest(1, "quiet", "cat")).Error, "");
  for (int round = 0; round < 3; round++) {
    {
      Client s1(path_), s2(path_);
      ASSERT_EQ(s1.attach("quiet", 0).Error, "");
      ASSERT_EQ(s2.attach("quiet", 0).Error, "");
      ASSERT_TRUE(eventually([&] { return host_->conns() == 3; })) << host_->conns();
    }
    EXPECT_TRUE(eventually([&] { return host_->conns() == 1; })) << "round " << round << ": " << host_->conns();
  }
  // The session itself goes on, and a new stream still gets its output.
  Client s(path_);
  ASSERT_EQ(s.attach("quiet", 0).Error, "");
  hostwire::Request w = request(2, "write", "quiet");
  w.Data = "still here\n";
  ASSERT_EQ(c.call(w).Error, "");
  std::string seen;
  while (seen.find("still here\r\nstill here") == std::string::npos) {
    auto f = s.frame();
    ASSERT_TRUE(f.ok()) << f.error().text() << " after " << seen;
    seen += f->Data;
  }
}

TEST_F(HostTest, FinishedSessionReplaysAndEndsAtOnce) {
  start();
  Client c(path_);
  c.control();
  // More than one frame, numbered one after another: a read takes everything already waiting, so
  // the pause makes the first word a frame of its own.
  ASSERT_EQ(c.call(openRequest(1, "f", "printf start; sleep 0.2; head -c 20000 /dev/zero | tr '\\0' x; printf stop")).Error,
            "");
  waitFinished(c, "f");
  hostwire::SessionInfo si = infoOf(c, "f");
  EXPECT_EQ(si.FirstSeq, 1u);
  EXPECT_GT(si.Seq, 1u);
  EXPECT_EQ(si.BytesRead, si.RingBytes);
  Client s(path_);
  hostwire::AttachReply rep = s.attach("f", 0);
  EXPECT_TRUE(rep.Complete);
  EXPECT_EQ(rep.Seq, si.Seq);
  StreamResult r = readUntilEnd(s);
  ASSERT_TRUE(r.ended) << r.error;
  EXPECT_EQ(r.endSeq, si.Seq);
  ASSERT_EQ(r.frames.size(), si.Seq);
  for (size_t i = 0; i < r.frames.size(); i++) EXPECT_EQ(r.frames[i].Seq, i + 1);
  EXPECT_TRUE(r.bytes == "start" + std::string(20000, 'x') + "stop")
      << r.bytes.size() << " bytes, begins " << r.bytes.substr(0, 20);
  EXPECT_TRUE(logged(base::sprintf("session f attached from seq 0, replayed %llu frames (complete=true)",
                                   static_cast<unsigned long long>(si.Seq))));
}

TEST_F(HostTest, CompletenessFollowsWhatTheRingStillHolds) {
  Options o;
  // Four times the ring's size, in reads of at most 64 KiB (a quarter of the ring): at least a
  // dozen frames are dropped, and the newest is always kept.
  o.RingCap = 262144;
  start(o);
  Client c(path_);
  c.control();
  ASSERT_EQ(c.call(openRequest(1, "r", "head -c 1048576 /dev/zero | tr '\\0' y")).Error, "");
  waitFinished(c, "r");
  hostwire::SessionInfo si = infoOf(c, "r");
  EXPECT_EQ(si.RingCap, 262144);
  ASSERT_GT(si.FirstSeq, 2u) << "the ring should have dropped its oldest frames";
  struct Case {
    std::uint64_t from;
    bool complete;
    std::uint64_t seq;
    std::uint64_t firstReplayed;  // 0: no replay
  } cases[] = {
      {0, false, si.Seq, si.FirstSeq},
      {si.FirstSeq - 2, false, si.Seq, si.FirstSeq},
      {si.FirstSeq - 1, true, si.Seq, si.FirstSeq},
      {si.Seq, true, si.Seq, 0},
      {si.Seq + 100, true, si.Seq + 100, 0},
  };
  for (auto& k : cases) {
    Client s(path_);
    hostwire::AttachReply rep = s.attach("r", k.from);
    EXPECT_EQ(rep.Complete, k.complete) << "from " << k.from;
    EXPECT_EQ(rep.Seq, k.seq) << "from " << k.from;
    StreamResult r = readUntilEnd(s);
    ASSERT_TRUE(r.ended) << r.error;
    EXPECT_EQ(r.endSeq, k.seq);
    if (k.firstReplayed == 0) {
      EXPECT_TRUE(r.frames.empty());
    } else {
      ASSERT_FALSE(r.frames.empty());
      EXPECT_EQ(r.frames.front().Seq, k.firstReplayed);
      EXPECT_EQ(r.frames.back().Seq, si.Seq);
    }
  }
  // A session with an empty ring is complete from 0.
  ASSERT_EQ(c.call(openRequest(2, "quiet", "sleep 30")).Error, "");
  Client q(path_);
  hostwire::AttachReply rep = q.attach("quiet", 0);
  EXPECT_TRUE(rep.Complete);
  EXPECT_EQ(rep.Seq, 0u);
  Client unknown(path_);
  hostwire::AttachReply no = unknown.attach("nobody", 0);
  EXPECT_EQ(no.Error, "no such session: nobody");
  EXPECT_FALSE(no.Complete);
  EXPECT_TRUE(unknown.endsWithoutMore());
}

TEST_F(HostTest, RingCapacityDefaultsWhenZeroOrNegative) {
  for (std::int64_t cap : {0, -5}) {
    Options o;
    o.RingCap = cap;
    Host h(o);
    hostwire::Response r = h.dispatch(openRequest(1, "a", "sleep 30"));
    ASSERT_EQ(r.Error, "");
    r = h.dispatch(request(2, "list"));
    ASSERT_EQ(r.Sessions.size(), 1u);
    EXPECT_EQ(r.Sessions[0].RingCap, 1048576) << cap;
    EXPECT_EQ(h.dispatch(request(3, "kill", "a")).Error, "");
  }
}

TEST_F(HostTest, MalformedRequestEndsOnlyThatConnection) {
  start();
  Client a(path_), b(path_);
  a.control();
  b.control();
  EXPECT_EQ(a.callRaw(request(1, "ping")), R"({"id":1})");
  a.send("{\"id\":2,\"verb\":\n");
  EXPECT_TRUE(a.endsWithoutMore());
  EXPECT_TRUE(loggedPrefix("connection: "));
  EXPECT_EQ(b.callRaw(request(1, "ping")), R"({"id":1})");
  // Wrong types are as bad as broken text.
  b.send("{\"id\":\"three\",\"verb\":\"ping\"}\n");
  EXPECT_TRUE(b.endsWithoutMore());
  Client c(path_);
  c.control();
  // Several requests written at once are answered in order.
  c.send("{\"id\":5,\"verb\":\"ping\"}\n{\"id\":6,\"verb\":\"list\"}\n");
  auto l1 = c.line(), l2 = c.line();
  ASSERT_TRUE(l1.ok() && l2.ok());
  EXPECT_EQ(*l1, R"({"id":5})");
  EXPECT_EQ(*l2, R"({"id":6})");
}

TEST_F(HostTest, StalledStreamDoesNotHoldBackTheTerminalOrOtherStreams) {
  start();
  Client c(path_);
  c.control();
  // The output starts once both streams are attached, so the stalled one's replay is complete.
  const std::string go = dir_ + "/go";
  const std::string waitForGo = "i=0; while [ ! -e " + go + " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; ";
  ASSERT_EQ(c.call(openRequest(1, "big", waitForGo + "head -c 8000000 /dev/zero | tr '\\0' z")).Error, "");
  Client stalled(path_);
  EXPECT_TRUE(stalled.attach("big", 0).Complete);
  Client reader(path_);
  hostwire::AttachReply rep = reader.attach("big", 0);
  ASSERT_TRUE(std::ofstream(go).good()) << go;
  StreamResult r = readUntilEnd(reader);
  ASSERT_TRUE(r.ended) << r.error;
  waitFinished(c, "big");
  hostwire::SessionInfo si = infoOf(c, "big");
  EXPECT_EQ(si.BytesRead, 8000000);
  // The stalled stream now reads: increasing numbers, gaps allowed, an end frame last.
  StreamResult late = readUntilEnd(stalled);
  ASSERT_TRUE(late.ended) << late.error;
  std::uint64_t prev = 0;
  for (auto& f : late.frames) {
    EXPECT_GT(f.Seq, prev);
    prev = f.Seq;
  }
  EXPECT_EQ(late.endSeq, si.Seq);
}

TEST_F(HostTest, IdleExitsAndWhatKeepsTheHostAlive) {
  Options o;
  o.Idle = std::chrono::seconds(1);
  o.IdleFinished = std::chrono::seconds(2);
  start(o);
  {
    Client c(path_);
    c.control();
    ASSERT_EQ(c.call(openRequest(1, "run", "sleep 30")).Error, "");
    ASSERT_EQ(c.call(openRequest(2, "done", "true")).Error, "");
    waitFinished(c, "done");
  }
  // A running session keeps it serving with no connection open.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(serveResult(), "");
  EXPECT_TRUE(Client(path_).connected());
  {
    Client c(path_);
    c.control();
    ASSERT_EQ(c.call(request(3, "kill", "run")).Error, "");
  }
  // Only a finished session left: the longer limit (2 s) and its description apply. The idle time
  // is the one the once-a-second check saw, rounded, so a check that runs late logs more.
  int idle = -1;
  EXPECT_TRUE(eventually([&] {
    for (auto& l : logs()) {
      idle = numberBetween(l, "exiting: idle ", "s with 1 finished session(s) nobody came back for");
      if (idle >= 0) return true;
    }
    return false;
  })) << ::testing::PrintToString(logs());
  EXPECT_GE(idle, 2);
  EXPECT_LE(idle, 5);
  EXPECT_TRUE(eventually([&] { return serveResult() == "ok"; }));
}

}  // namespace

// Reads output frames until `marker` has been seen (or the read deadline passes); returns them.
std::string readUntilSeen(Client& s, std::string_view marker) {
  std::string seen;
  while (seen.find(marker) == std::string::npos) {
    auto f = s.frame();
    if (!f.ok() || f->isEnd()) break;
    seen += f->Data;
  }
  return seen;
}

TEST_F(HostTest, ATerminalThatDoesNotReadItsInputHoldsUpNothingElse) {
  start();
  Client c(path_);
  c.control();
  ASSERT_EQ(c.call(openRequest(1, "stuck", "stty raw -echo; echo ready; exec sleep 600")).Error, "");
  ASSERT_EQ(c.call(openRequest(2, "echo", "stty -echo; echo ready; exec cat")).Error, "");
  Client stuckOut(path_), echoOut(path_);
  stuckOut.attach("stuck", 0);
  echoOut.attach("echo", 0);
  ASSERT_NE(readUntilSeen(stuckOut, "ready").find("ready"), std::string::npos);
  ASSERT_NE(readUntilSeen(echoOut, "ready").find("ready"), std::string::npos);

  // 64 KiB to the program that never reads: answered once queued, not once taken.
  hostwire::Request big = request(3, "write", "stuck");
  big.Data = std::string(64 * 1024, 'k');
  auto began = Clock::now();
  EXPECT_EQ(c.call(big).Error, "");
  EXPECT_LT(Clock::now() - began, 1s);

  // Many writes back to back, answers read afterwards: the other terminal gets them all, in order,
  // while the first still holds its input; a list in between is answered too.
  std::string want;
  for (int i = 0; i < 100; i++) {
    hostwire::Request w = request(10 + i, "write", "echo");
    w.Data = "line " + std::to_string(i) + "\n";
    want += "line " + std::to_string(i) + "\r\n";
    c.send(hostwire::encodeLine(w));
    if (i == 50) c.send(hostwire::encodeLine(request(200, "list")));
  }
  for (int i = 0; i < 101; i++) {
    auto l = c.line();
    ASSERT_TRUE(l.ok()) << "answer " << i << ": " << l.error().text();
    auto r = hostwire::parseResponse(*l);
    ASSERT_TRUE(r.ok()) << *l;
    EXPECT_EQ(r->Error, "") << *l;
  }
  std::string out = readUntilSeen(echoOut, "line 99\r\n");
  EXPECT_NE(out.find(want), std::string::npos) << out.substr(0, 200);
  EXPECT_LT(Clock::now() - began, 5s);

  // A queue that has not moved for a while takes nothing more, with a text that says why.
  std::this_thread::sleep_for(pty::inputStallLimit + 100ms);
  hostwire::Request more = request(300, "write", "stuck");
  more.Data = "more";
  EXPECT_EQ(c.call(more).Error, "input queue is full: the program is not reading its input");

  // Interrupt and kill do not wait behind the queued input.
  began = Clock::now();
  EXPECT_EQ(c.call(request(301, "interrupt", "stuck")).Error, "");
  EXPECT_EQ(c.call(request(302, "kill", "stuck")).Error, "");
  EXPECT_LT(Clock::now() - began, 2s);
  StreamResult r = readUntilEnd(stuckOut);
  EXPECT_TRUE(r.ended) << r.error;
}
