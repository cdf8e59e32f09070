// Session keys and frame checks on hand-made bindings and connections (no
// sockets): the handshake reply's judgement, key order, rotation, adoption of
// proposed keys, retirement, and the replay check.
#include "rpc/session_keys.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "rpc/binding.h"
#include "rpc/callcontext.h"
#include "rpc/frame_auth.h"

using namespace velk::fs;

namespace {

// Drives the key and frame checks directly, by setting the fields of bindings, connections and
// headers and reading them back after each call. Keys here are short readable strings, so that
// their byte order, which decides which of two keys wins, is plain from the text. A binding's keys
// move from next to current to prev, and DeInit clears them and retires what it held. Retired keys
// and the renewal time are shared by the whole process, so tests that touch them count from a
// starting value or put the default back.
Key K(const std::string& bytes) {
  Key k;
  k.set_key(bytes);
  return k;
}

// The right response is the challenge plus one in 64 bits, so 41 wants 42 and the greatest value
// wants 0. A missing status, response or key gives 22 even when the other fields are right.
TEST(SessionKeys, HandshakeReplyIsJudged) {
  struct Case {
    uint64_t challenge;
    bool hasStatus;
    int status;
    bool hasResponse;
    uint64_t response;
    bool hasKey;
    int want;
  } cases[] = {
      {41, true, 0, true, 42, true, 0},
      {~0ULL, true, 0, true, 0, true, 0},  // wraps
      {41, true, 0, true, 43, true, 13},   // challenge + 2
      {41, false, 0, true, 42, true, 22},
      {41, true, 5, true, 42, true, 5},
      {41, true, 0, false, 0, true, 22},
      {41, true, 0, true, 42, false, 22},
      // A status no error takes is EIO, never a negative close code.
      {41, true, INT_MIN, true, 42, true, EIO},
      {41, true, -1, true, 42, true, EIO},
      {41, true, 4096, true, 42, true, EIO},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so a field the case leaves out is truly absent and not left from
    // the case before.
    AuthenticationWA a;
    a.request.set_challenge(c.challenge);
    if (c.hasStatus) a.response.set_status(c.status);
    if (c.hasResponse) a.response.set_challengeresponse(c.response);
    if (c.hasKey) *a.response.mutable_sessionkey() = K(std::string(32, 'k'));
    EXPECT_EQ(SessionKeys::GetAuthenticationMessageError(&a), c.want) << c.challenge;
  }
}

TEST(SessionKeys, KeysCompareAsByteStrings) {
  EXPECT_LT(SessionKeys::Compare(K("abc"), K("abd")), 0);
  // Bytes compare as unsigned: as a signed char, 0xff would be -1 and sort first. The first
  // differing byte also decides before the length does, as the greater key here is the shorter
  // one.
  EXPECT_GT(SessionKeys::Compare(K("\xff"), K("\x01\x02")), 0);
  EXPECT_LT(SessionKeys::Compare(K("ab"), K("abc")), 0);
  EXPECT_EQ(SessionKeys::Compare(K("abc"), K("abc")), 0);
}

TEST(SessionKeys, InstallKeepsTheSmallerKeyAndRotationMovesOn) {
  RpcBinding b;
  SessionKeys::Install(&b, K("m"));
  ASSERT_NE(b.sessionKeys_.current, nullptr);
  const uint64_t era = b.sessionKeys_.renewalEra;
  EXPECT_EQ(era, RpcBinding::CurrentEra() + 3300);
  SessionKeys::Install(&b, K("z"));  // greater: the held key stays
  EXPECT_EQ(b.sessionKeys_.current->key(), "m");
  EXPECT_EQ(b.sessionKeys_.unused, nullptr);
  SessionKeys::Install(&b, K("a"));  // smaller: installed, the old one kept unused
  EXPECT_EQ(b.sessionKeys_.current->key(), "a");
  ASSERT_NE(b.sessionKeys_.unused, nullptr);
  EXPECT_EQ(b.sessionKeys_.unused->key(), "m");
  // Replacing the key does not start a new renewal period; the era set by the first install
  // stands.
  EXPECT_EQ(b.sessionKeys_.renewalEra, era);

  // Rotation starts from current "a", unused "m" and next "n". It makes "n" current and "a"
  // previous, drops "m" and raises the key number from 0 to 1.
  b.sessionKeys_.next = new Key(K("n"));
  SessionKeys::Rotate(&b);
  EXPECT_EQ(b.sessionKeys_.current->key(), "n");
  EXPECT_EQ(b.sessionKeys_.prev->key(), "a");
  EXPECT_EQ(b.sessionKeys_.unused, nullptr);
  EXPECT_EQ(b.sessionKeys_.next, nullptr);
  EXPECT_EQ(b.sessionKeys_.keyNum, 1u);

  SessionKeys::DeInit(&b);
  EXPECT_EQ(b.sessionKeys_.current, nullptr);
  EXPECT_EQ(b.sessionKeys_.prev, nullptr);
  EXPECT_EQ(b.sessionKeys_.keyNum, 0u);
}

TEST(SessionKeys, RetiredKeysLive900Eras) {
  // Other tests in this process may have retired keys already, so the count is compared with this
  // start.
  const int before = SessionKeys::RetiredCount();
  RpcBinding b;
  b.sessionKeys_.current = new Key(K("s"));
  SessionKeys::DeInit(&b);  // retired at the current era
  ASSERT_EQ(SessionKeys::RetiredCount(), before + 1);
  const uint64_t at = RpcBinding::CurrentEra();
  // The limit is inclusive: a key is still held 900 eras after it retired and goes at 901.
  SessionKeys::ExpireRetired(at + 900);
  EXPECT_EQ(SessionKeys::RetiredCount(), before + 1);
  SessionKeys::ExpireRetired(at + 901);
  // Zero and not the earlier count, because keys retired by tests before this one are at least as
  // old and expire too.
  EXPECT_EQ(SessionKeys::RetiredCount(), 0);
}

TEST(SessionKeys, RenewalTimeIsASetting) {
  EXPECT_EQ(SessionKeys::RenewalTimeSecs(), 3300);
  SessionKeys::SetRenewalTimeSecs(5);
  EXPECT_EQ(SessionKeys::RenewalTimeSecs(), 5);
  // Zero selects the default again, which also undoes the change for the tests that follow.
  SessionKeys::SetRenewalTimeSecs(0);
  EXPECT_EQ(SessionKeys::RenewalTimeSecs(), 3300);
}

// A secure binding with two connections, and a context that stands for a reply received on the
// first. The connections need their pointer back to the binding, since the checks are given only a
// context and a connection.
struct Fixture {
  RpcBinding b;
  RpcCallContext ctx;
  Fixture() {
    b.secure_ = 1;
    b.numIps_.store(2);
    for (auto& c : b.peer_) c.binding_ = &b;
    ctx.conn = &b.peer_[0];
    ctx.hdr.set_version(1);
    ctx.hdr.set_request(false);
  }
};

// A proposal with the current key number is taken when no next key is held or when it is smaller
// than the held one, and it becomes current in the same call. With "q" held, "p" wins; with "p" or
// "a" held, "cur" stays.
TEST(FrameAuth, ProposedKeyIsAdoptedWhenSmaller) {
  struct Case {
    const char* held;  // null: no next key
    const char* proposed;
    uint32_t keyNum;
    const char* want;  // current key afterwards
  } cases[] = {
      {nullptr, "p", 0, "p"}, {"q", "p", 0, "p"},     {"p", "p", 0, "cur"},
      {"a", "p", 0, "cur"},   {nullptr, "p", 0, "p"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.b.sessionKeys_.current = new Key(K("cur"));
    if (c.held != nullptr) f.b.sessionKeys_.next = new Key(K(c.held));
    *f.ctx.hdr.mutable_nextsessionkey() = K(c.proposed);
    f.ctx.hdr.set_keynum(c.keyNum);
    FrameAuth::AfterSecurityState(&f.ctx, f.ctx.conn, 0);
    EXPECT_EQ(f.b.sessionKeys_.current->key(), c.want)
        << (c.held ? c.held : "-") << " " << c.proposed;
    SessionKeys::DeInit(&f.b);
  }
  // A proposal for an older key number is ignored.
  Fixture f;
  // No next key is held, so "p" would be adopted if the numbers matched; 1 against 2 is the only
  // reason it is not.
  f.b.sessionKeys_.current = new Key(K("cur"));
  f.b.sessionKeys_.keyNum = 2;
  *f.ctx.hdr.mutable_nextsessionkey() = K("p");
  f.ctx.hdr.set_keynum(1);
  FrameAuth::AfterSecurityState(&f.ctx, f.ctx.conn, 0);
  EXPECT_EQ(f.b.sessionKeys_.current->key(), "cur");
  SessionKeys::DeInit(&f.b);
}

// The checks build on each other: an accepted frame teaches the connection its peer id and moves
// its last sequence on, so their order matters.
TEST(FrameAuth, ReplayCheck) {
  Fixture f;
  f.ctx.hdr.set_request(true);
  auto check = [&](RpcConnection* c, bool hasId, uint32_t id, uint64_t seq) {
    f.ctx.conn = c;
    // The header is reused, so the id of the previous check must be cleared for a frame without
    // one.
    f.ctx.hdr.clear_connid();
    if (hasId) f.ctx.hdr.set_connid(id);
    f.ctx.hdr.set_sequence(seq);
    return FrameAuth::IsReplayAttack(&f.ctx, 0);
  };
  RpcConnection* c0 = &f.b.peer_[0];
  RpcConnection* c1 = &f.b.peer_[1];
  EXPECT_TRUE(check(c0, false, 0, 1));  // no connection id
  // Sequence 1 is still accepted here, so the rejected frame before it did not use it up.
  EXPECT_FALSE(check(c0, true, 7, 1));  // learns 7
  EXPECT_TRUE(c0->knowPeerId_);
  EXPECT_TRUE(check(c0, true, 7, 1));  // same sequence again
  EXPECT_FALSE(check(c0, true, 7, 2));
  // Sequence 3 would be new, so the id alone causes the refusal.
  EXPECT_TRUE(check(c0, true, 8, 3));  // another id on a known connection
  EXPECT_TRUE(check(c1, true, 7, 1));  // the id of another known connection
  // Sequence 1 was used on the first connection already; each connection counts its own.
  EXPECT_FALSE(check(c1, true, 9, 1));
  EXPECT_TRUE(check(c0, true, 7, 1));  // went back in time
  // A jump forward to the greatest 64-bit value is still newer than 2, so gaps are allowed.
  EXPECT_FALSE(check(c0, true, 7, ~0ULL));
}

}  // namespace
