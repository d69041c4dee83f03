// AfKeys, the archive-file key cache, against the archive-manager stand-in's key table: one
// query per archive file, cipher reuse, failures that cache nothing, idle eviction on the
// test clock, and no key material in any log.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "DataMover2/AfKeys.h"
#include "platform/config/ZQPassword.h"
#include "platform/control/ZqControl.h"
#include "platform/server/ArMgrMsgHandler.h"
#include "platform/server/ArchiveManagerMsgs.h"
#include "tests/support/AfKeyFixture.h"
#include "tests/support/ZqTestEnv.h"

namespace {

// The values of these four constants are repeated as literal text in the expected log lines and in
// the recorded request detail (job=4711 am=2 copy=1 afid=21), so a change here must be carried
// into those strings.
constexpr uint32_t kJob = 4711;
constexpr uint32_t kAm = 2;
constexpr uint32_t kKeyCopy = 1;
constexpr uint64_t kAf = 21;

// Tells a cache hit from a miss: a hit leaves the count as it was, a miss adds one. Tests that
// expect absolute counts rely on the recorder starting each test at zero.
size_t Queries() { return zqcontrol::Recorder::Count(zqcontrol::server::kOpArMgrMsgHandlerHandle); }

// Brackets a test with the count of received messages not yet freed, so a path in the cache that
// forgets to free a response fails the test even if its results are right.
class AfKeysTest : public ZqTestEnv {
protected:
    void SetUp() override {
        ZqTestEnv::SetUp();
        zqcontrol::Clock::SetManualFrozenWall();  // idle times count wall seconds
        afkeys::ConfigureSecrets();
        // The counter belongs to the class, not to one handler, so a baseline is taken instead of
        // assuming zero; a leak in an earlier test is then not blamed on this one.
        m_unfreedBefore = ArMgrMsgHandler::UnfreedMessages();
    }
    void TearDown() override {
        // The caches are locals of the test bodies and are gone by now, so whatever they still
        // held has had its chance to be freed.
        EXPECT_EQ(ArMgrMsgHandler::UnfreedMessages(), m_unfreedBefore);
        ZqTestEnv::TearDown();
    }
    // Gets a cipher and gives it back at once.
    static void Touch(CAfKeys& cache, uint64_t afId) {
        ZqcBlockCipher* c = nullptr;
        // A failed assertion returns from this helper only: the release is skipped, and the
        // calling test runs on.
        ASSERT_EQ(cache.GetCipher(kJob, kAm, kKeyCopy, afId, &c), 0);
        // With the cipher back, the entry is idle from the current test-clock time on, which is
        // what the eviction tests count from.
        cache.ReleaseCipher(c);
    }
    void ExpectNoSecretLogged(ZqcBucket const& key) {
        std::string const logs = afkeys::AllLogs({PathIn("EvDebug.log")});
        for (std::string const& secret : afkeys::Secrets(key)) {
            // A failure names the secret by the hex of its first four bytes, so the test output
            // does not itself print the whole of it.
            EXPECT_EQ(logs.find(secret), std::string::npos) << "logged: " << Zqc::bin2hex(ZqcBucket(secret.data(), 4));
        }
    }
    uint64_t m_unfreedBefore = 0;
};

TEST_F(AfKeysTest, OneQueryPerArchiveFileAndCiphersComeBackInReleaseOrder) {
    ZqcBucket const key = afkeys::Key(1);
    afkeys::ServeKey(kAm, kKeyCopy, kAf, key);
    CAfKeys cache(nullptr);
    ZqcBlockCipher* first = nullptr;
    ZqcBlockCipher* second = nullptr;
    ASSERT_EQ(cache.GetCipher(kJob, kAm, kKeyCopy, kAf, &first), 0);
    // The first cipher is still lent out, so the cache has to make a second one for the same
    // entry; it does so from the key it already holds, without a second query.
    ASSERT_EQ(cache.GetCipher(kJob, kAm, kKeyCopy, kAf, &second), 0);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);
    EXPECT_TRUE(first->key() == key);
    EXPECT_EQ(first->getType(), Zqc::CIPHER_AES_256);
    EXPECT_EQ(Queries(), 1u);
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::server::kOpArMgrMsgHandlerFree), 1u);
    auto const calls = zqcontrol::Recorder::Calls(zqcontrol::server::kOpArMgrMsgHandlerHandle);
    // A prefix match: rfind from position 0 returns 0 only if the text starts there, so the client
    // name that follows stays open.
    EXPECT_EQ(calls.at(0).detail.rfind("job=4711 am=2 copy=1 n=1 afid=21 client=", 0), 0u) << calls.at(0).detail;

    // Released in the opposite order to the one they were handed out in. The next two gets return
    // second and then first, so idle ciphers queue first in, first out; a stack would give first
    // back before second.
    cache.ReleaseCipher(second);
    cache.ReleaseCipher(first);
    ZqcBlockCipher* again = nullptr;
    ASSERT_EQ(cache.GetCipher(kJob, kAm, kKeyCopy, kAf, &again), 0);
    EXPECT_EQ(again, second);
    ASSERT_EQ(cache.GetCipher(kJob, kAm, kKeyCopy, kAf, &again), 0);
    EXPECT_EQ(again, first);
    EXPECT_EQ(Queries(), 1u);
    // Another copy of the same archive file is another key.
    afkeys::ServeKey(kAm, kKeyCopy + 1, kAf, afkeys::Key(2));
    ASSERT_EQ(cache.GetCipher(kJob, kAm, kKeyCopy + 1, kAf, &again), 0);
    EXPECT_TRUE(again->key() == afkeys::Key(2));
    EXPECT_EQ(Queries(), 2u);
    EXPECT_TRUE(LoggedLineEnding("Successfully got [256] bit [AES-256] encryption key for AmId [2], CopyId [1], AfId [21]"));
    ExpectNoSecretLogged(key);
}

TEST_F(AfKeysTest, TheFirstOfSeveralKeyRecordsIsUsed) {
    afkeys::ServeKey(kAm, kKeyCopy, kAf, afkeys::Key(1));
    // The second record differs in both key and cipher type, so a mix of the two records, or the
    // last one winning, would show.
    afkeys::ServeKey(kAm, kKeyCopy, kAf, afkeys::Key(2, 16), Zqc::CIPHER_AES_128);
    CAfKeys cache(nullptr);
    Zqc::CIPHER type{};
    ZqcBucket key;
    ASSERT_TRUE(cache.FetchKeys(kJob, kAm, kKeyCopy, kAf, &type, &key));
    EXPECT_EQ(type, Zqc::CIPHER_AES_256);
    EXPECT_TRUE(key == afkeys::Key(1));
    // A query on its own caches nothing.
    ZqcBlockCipher* c = nullptr;
    ASSERT_EQ(cache.GetCipher(kJob, kAm, kKeyCopy, kAf, &c), 0);
    EXPECT_TRUE(c->key() == afkeys::Key(1));
    cache.ReleaseCipher(c);
    // One query from the direct FetchKeys and one from GetCipher, which found nothing cached by
    // the former.
    EXPECT_EQ(Queries(), 2u);
}

// Each failure leaves the out pointer alone, caches nothing (the next call asks again) and
// frees whatever message it received.
TEST_F(AfKeysTest, FailedQueriesCacheNothingAndAreAskedAgain) {
    struct Case {
        char const* name;
        uint64_t afId;
        // A plain function pointer, so the lambdas in the table cannot capture; they get the
        // case's archive file id as an argument.
        void (*prepare)(uint64_t afId);
        char const* logged;  // tail of the line the failure logs, or null
    } const cases[] = {
        {"no key record", 31, [](uint64_t) {}, nullptr},
        {"exchange fails", 32,
         [](uint64_t afId) {
             afkeys::ServeKey(kAm, kKeyCopy, afId, afkeys::Key(3));
             // A good key is on record, so nothing but the injected failure can refuse it. It has
             // to hit both GetCipher calls of the loop below, and its 7 comes back as iRet in the
             // logged line.
             zqcontrol::Faults::FailNth(zqcontrol::server::kOpArMgrMsgHandlerHandle, 1, 0, 7, 2);
         },
         "Failed to get keys for AmId [2], CopyId [1], AfId [32]. iRet [7], Status [0]"},
        {"status not 0", 33,
         [](uint64_t afId) {
             afkeys::ServeKey(kAm, kKeyCopy, afId, afkeys::Key(3));
             // Pushed twice because one scripted answer serves one exchange and the loop asks
             // twice; with a single push the second call would get the good key.
             zqcontrol::Script::Push(zqcontrol::server::kOpArMgrMsgHandlerHandle, "status 5");
             zqcontrol::Script::Push(zqcontrol::server::kOpArMgrMsgHandlerHandle, "status 5");
         },
         "Failed to get keys for AmId [2], CopyId [1], AfId [33]. iRet [0], Status [5]"},
        {"a count without records", 34,
         [](uint64_t afId) {
             afkeys::ServeKey(kAm, kKeyCopy, afId, afkeys::Key(3));
             zqcontrol::Script::Push(zqcontrol::server::kOpArMgrMsgHandlerHandle, "null-records");
             zqcontrol::Script::Push(zqcontrol::server::kOpArMgrMsgHandlerHandle, "null-records");
         },
         nullptr},
        {"empty key text", 35,
         [](uint64_t afId) { ASSERT_FALSE(centraladmin::AddAfileKey(kAm, kKeyCopy, afId, 3, "").IsError()); },
         "Got empty encryption key for AmId [2], CopyId [1], AfId [35]"},
        {"key text under another password", 36,
         [](uint64_t afId) {
             std::string text = Zqc::bin2hex(Zqc::wrapKey(Zqc::netEncrypt(afkeys::Key(3), "other")));
             ASSERT_FALSE(centraladmin::AddAfileKey(kAm, kKeyCopy, afId, 3, text).IsError());
         },
         nullptr},
        {"key text cut short", 41,
         [](uint64_t afId) {
             std::string text = afkeys::KeyText(afkeys::Key(3));
             // An even number of characters goes, so the rest still pairs up as hexadecimal and
             // the refusal has to come from a later step than the decoding.
             text.resize(text.size() - 16);
             ASSERT_FALSE(centraladmin::AddAfileKey(kAm, kKeyCopy, afId, 3, text).IsError());
         },
         nullptr},
        {"key text not hexadecimal", 37,
         [](uint64_t afId) { ASSERT_FALSE(centraladmin::AddAfileKey(kAm, kKeyCopy, afId, 3, "XYZ").IsError()); },
         nullptr},
        {"unknown cipher type", 38,
         [](uint64_t afId) { afkeys::ServeKey(kAm, kKeyCopy, afId, afkeys::Key(3), static_cast<Zqc::CIPHER>(77)); },
         "Failed to make a [Unknown] cipher for AmId [2], CopyId [1], AfId [38]"},
        {"key of the wrong size for its cipher", 39,
         [](uint64_t afId) { afkeys::ServeKey(kAm, kKeyCopy, afId, afkeys::Key(3), Zqc::CIPHER_AES_128); },
         "Failed to make a [AES-128] cipher for AmId [2], CopyId [1], AfId [39]"},
    };
    // One cache runs through all cases. Their archive file ids differ, so neither a key served for
    // one case nor its log lines count for another.
    CAfKeys cache(nullptr);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare(c.afId);
        size_t const before = Queries();
        // A marker that is compared but never dereferenced. Starting from null could not tell a
        // pointer left alone from one set to null.
        auto* const untouched = reinterpret_cast<ZqcBlockCipher*>(0x1);
        ZqcBlockCipher* out = untouched;
        EXPECT_EQ(cache.GetCipher(kJob, kAm, kKeyCopy, c.afId, &out), -1);
        EXPECT_EQ(out, untouched);
        EXPECT_EQ(cache.GetCipher(kJob, kAm, kKeyCopy, c.afId, &out), -1);
        // Had the first failure been cached, the second call would have added no query and the
        // count would be before + 1.
        EXPECT_EQ(Queries(), before + 2);
        // The key query's failures are GetCipher's too; a cipher that cannot be made has its own line.
        bool const cipherFailed = c.logged && std::string(c.logged).find("cipher") != std::string::npos;
        EXPECT_EQ(CountLoggedLinesEnding("Failed to get encryption key for AmId [2], CopyId [1], AfId [" +
                                         std::to_string(c.afId) + "]"),
                  cipherFailed ? 0u : 2u);
        if (c.logged) {
            EXPECT_EQ(CountLoggedLinesEnding(c.logged), 2u);
        }
        // Checked inside the loop so that the trace names the case that leaked.
        EXPECT_EQ(ArMgrMsgHandler::UnfreedMessages(), m_unfreedBefore);
    }
    ExpectNoSecretLogged(afkeys::Key(3));
}

// The stand-in's answer to the key query as the bytes of the received message.
std::string ReceivedAnswer(uint64_t afId) {
    ArMgrMsgHandler handler;
    uint64_t ids[1] = {afId};
    ZQA_GetAfileEncKey70Req_t q;
    q.uNumAfileIds = 1;
    q.pAfileIds = ids;
    q.ullAmId = kAm;
    q.ullCopyId = kKeyCopy;
    ZQA_GetAfileEncKey70Resp_t r;
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(handler.HandleArchiveManagerCommunications(kMsgGetAfileEncKey70Req, sizeof q, &q,
                                                         kMsgGetAfileEncKey70Resp, sizeof r, &r),
              0);
    // The copy has to be taken before the message is freed in the next step, and the free keeps
    // the fixture's count of unfreed messages balanced.
    std::string bytes = ArMgrMsgHandler::RawResponse(r);
    handler.FreeMessageReceivedFromArchiveManager(kMsgGetAfileEncKey70Resp);
    return bytes;
}

// A received message cut anywhere before its last text's end, or damaged in any byte,
// yields no key or the very key it carried, and every message is freed.
TEST_F(AfKeysTest, ACutOrDamagedResponseNeverYieldsAnotherKey) {
    ZqcBucket const key = afkeys::Key(4);
    afkeys::ServeKey(kAm, kKeyCopy, kAf, key);
    std::string const whole = ReceivedAnswer(kAf);
    CAfKeys cache(nullptr);
    // Scripts the given bytes as the answer to the next exchange and goes through FetchKeys, not
    // GetCipher: a cached key would answer the later calls and the damaged bytes would never be
    // parsed.
    auto const fetch = [&](std::string const& bytes, ZqcBucket& out) {
        zqcontrol::Script::Push(zqcontrol::server::kOpArMgrMsgHandlerHandle, "raw " + bytes);
        Zqc::CIPHER type{};
        return cache.FetchKeys(kJob, kAm, kKeyCopy, kAf, &type, &out);
    };
    ZqcBucket out;
    // The whole message has to pass first, otherwise the refusals below could come from the
    // scripting and would prove nothing.
    ASSERT_TRUE(fetch(whole, out));
    EXPECT_TRUE(out == key);
    // The cut that loses just the final byte is left out, as it does not reach into the last text:
    // for 100 bytes, n runs from 0 to 98.
    for (size_t n = 0; n + 1 < whole.size(); ++n) {
        SCOPED_TRACE("cut at " + std::to_string(n));
        ZqcBucket cut;
        EXPECT_FALSE(fetch(whole.substr(0, n), cut));
        EXPECT_EQ(cut.getSize(), 0u);
    }
    for (size_t at = 0; at < whole.size(); ++at) {
        SCOPED_TRACE("damaged at " + std::to_string(at));
        std::string damaged = whole;
        // XOR with a value other than zero changes the byte whatever it was, so no round tests an
        // undamaged message.
        damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
        ZqcBucket got;
        // Success is allowed, since a damaged byte may lie where the key does not depend on it;
        // what counts is that the key is then the original one.
        if (fetch(damaged, got)) {
            EXPECT_TRUE(got == key);
        }
    }
    EXPECT_EQ(ArMgrMsgHandler::UnfreedMessages(), m_unfreedBefore);
    ExpectNoSecretLogged(key);
}

TEST_F(AfKeysTest, ArchiveFileIdsAboveThirtyTwoBitsAreRefusedUnasked) {
    afkeys::ServeKey(kAm, kKeyCopy, kAf, afkeys::Key(1));
    CAfKeys cache(nullptr);
    ZqcBlockCipher* c = nullptr;
    // Cut to 32 bits this id would be 21, for which a key is on record, so a silent truncation
    // would hand out another file's key instead of failing.
    EXPECT_EQ(cache.GetCipher(kJob, kAm, kKeyCopy, (uint64_t{1} << 32) + kAf, &c), -1);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(Queries(), 0u);
    EXPECT_EQ(cache.GetCipher(kJob, kAm, kKeyCopy, kAf, nullptr), -1);
}

TEST_F(AfKeysTest, PasswordIsFetchedOnceAndAgainAfterAFailure) {
    // Four different archive files, so that each Touch below is a miss that needs the password to
    // unwrap its key.
    for (uint64_t af = 50; af < 54; ++af) afkeys::ServeKey(kAm, kKeyCopy, af, afkeys::Key(static_cast<unsigned>(af)));
    struct Case {
        char const* op;
        char const* logged;
    } const failures[] = {
        {zqcontrol::config::kOpZQPlatformInfoFindNetworkPassword, "Failed to retrieve my own network password."},
        {zqcontrol::config::kOpZQPasswordDecrypt, "Failed to decrypt my own network password."},
    };
    CAfKeys cache(nullptr);
    ZqcBlockCipher* c = nullptr;
    for (Case const& f : failures) {
        SCOPED_TRACE(f.op);
        zqcontrol::Faults::FailNth(f.op, 1, 0, 5);
        EXPECT_EQ(cache.GetCipher(kJob, kAm, kKeyCopy, 50, &c), -1);
        EXPECT_TRUE(LoggedLineEnding(f.logged));
    }
    // The password is obtained before the archive manager is asked, so without one no query goes
    // out.
    EXPECT_EQ(Queries(), 0u);
    size_t const fetchesBefore = zqcontrol::Recorder::Count(zqcontrol::config::kOpZQPlatformInfoFindNetworkPassword);
    for (uint64_t af = 50; af < 54; ++af) Touch(cache, af);
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::config::kOpZQPlatformInfoFindNetworkPassword), fetchesBefore + 1);
    // One call is the injected failure and one the success that the four misses share. In the
    // first case the lookup failed before anything could be decrypted.
    EXPECT_EQ(zqcontrol::Recorder::Count(zqcontrol::config::kOpZQPasswordDecrypt), 2u);
}

TEST_F(AfKeysTest, AnEmptyNetworkPasswordIsNoPassword) {
    ASSERT_FALSE(centraladmin::SetNetworkPassword("").IsError());
    afkeys::ServeKey(kAm, kKeyCopy, kAf, afkeys::Key(1));
    CAfKeys cache(nullptr);
    ZqcBlockCipher* c = nullptr;
    EXPECT_EQ(cache.GetCipher(kJob, kAm, kKeyCopy, kAf, &c), -1);
    EXPECT_EQ(cache.GetCipher(kJob, kAm, kKeyCopy, kAf, &c), -1);
    // Once per call: the empty password is not remembered as a fetched one, and the second call
    // tries again.
    EXPECT_EQ(CountLoggedLinesEnding("Got zero size network password."), 2u);
    EXPECT_EQ(Queries(), 0u);
}

// Eviction runs after a miss, takes entries idle for more than 30 s, oldest first, and never
// one in use; a hit or a release evicts nothing.
TEST_F(AfKeysTest, EntriesIdleOverThirtySecondsAreEvictedAfterAMiss) {
    for (uint64_t af = 60; af < 66; ++af) afkeys::ServeKey(kAm, kKeyCopy, af, afkeys::Key(static_cast<unsigned>(af)));
    CAfKeys cache(nullptr);
    ZqcBlockCipher* held = nullptr;
    Touch(cache, 60);
    // Reusing an entry that has been idle must also take it off the candidates for eviction, which
    // is why it is touched once before it is held.
    ASSERT_EQ(cache.GetCipher(kJob, kAm, kKeyCopy, 60, &held), 0);  // idle once, in use from now on
    Touch(cache, 61);
    zqcontrol::Clock::Advance(10'000);
    Touch(cache, 62);
    zqcontrol::Clock::Advance(20'000);
    Touch(cache, 63);  // a miss with 61 idle exactly 30 s: it stays
    Touch(cache, 61);
    // One query for each of 60 to 63; the second touch of 61 was a hit and restarted its idle time
    // at 30 s.
    EXPECT_EQ(Queries(), 4u);

    zqcontrol::Clock::Advance(11'000);  // 62 idle 31 s, 61 and 63 idle 11 s
    Touch(cache, 64);                   // a miss: 62 goes, alone
    EXPECT_EQ(Queries(), 5u);
    Touch(cache, 61);
    Touch(cache, 63);
    EXPECT_EQ(Queries(), 5u);
    Touch(cache, 62);
    EXPECT_EQ(Queries(), 6u);

    zqcontrol::Clock::Advance(100'000);
    // The clock stands at 141 s. 61 to 64 were last used at 41 s and are idle 100 s, so this miss
    // takes them all.
    Touch(cache, 65);  // every idle entry goes, the one in use stays
    ZqcBlockCipher* c = nullptr;
    ASSERT_EQ(cache.GetCipher(kJob, kAm, kKeyCopy, 60, &c), 0);
    // The entry survived but its one cipher is lent out, so a new one is made from the cached key
    // and the query count stays at 7.
    EXPECT_NE(c, held);
    EXPECT_EQ(Queries(), 7u);
    // This is the tail of the line logged when an entry is destroyed with a cipher still out; its
    // absence shows that the eviction passed over 60.
    EXPECT_EQ(CountLoggedLinesEnding("AfId [60] is [1]"), 0u);
    cache.ReleaseCipher(c);
    cache.ReleaseCipher(held);
    Touch(cache, 61);
    EXPECT_EQ(Queries(), 8u);
}

// However many entries the cache holds, idle ones still go.
TEST_F(AfKeysTest, EvictionDoesNotStopAtTwoHundredFiftySixEntries) {
    std::string const text = afkeys::KeyText(afkeys::Key(9));
    for (uint64_t af = 1; af <= 258; ++af)
        ASSERT_FALSE(centraladmin::AddAfileKey(kAm, kKeyCopy, af, Zqc::CIPHER_AES_256, text).IsError());
    CAfKeys cache(nullptr);
    // The clock stands still while the cache fills, so none of these misses evicts anything and
    // 257 entries are idle together.
    for (uint64_t af = 1; af <= 257; ++af) Touch(cache, af);
    zqcontrol::Clock::Advance(31'000);
    Touch(cache, 258);
    size_t const before = Queries();
    Touch(cache, 1);
    EXPECT_EQ(Queries(), before + 1);
}

TEST_F(AfKeysTest, ReleasingAForeignOrReturnedCipherChangesNothing) {
    afkeys::ServeKey(kAm, kKeyCopy, kAf, afkeys::Key(1));
    CAfKeys cache(nullptr);
    // The test keeps ownership: if the cache adopted or deleted this cipher, the unique_ptr would
    // delete it a second time.
    std::unique_ptr<ZqcBlockCipher> foreign(Zqc::createCipher(Zqc::CIPHER_AES_256));
    cache.ReleaseCipher(foreign.get());
    cache.ReleaseCipher(nullptr);
    ZqcBlockCipher* a = nullptr;
    ZqcBlockCipher* b = nullptr;
    ASSERT_EQ(cache.GetCipher(kJob, kAm, kKeyCopy, kAf, &a), 0);
    cache.ReleaseCipher(a);
    cache.ReleaseCipher(a);  // twice: still one idle cipher
    ASSERT_EQ(cache.GetCipher(kJob, kAm, kKeyCopy, kAf, &a), 0);
    ASSERT_EQ(cache.GetCipher(kJob, kAm, kKeyCopy, kAf, &b), 0);
    // Had the double release queued the cipher twice, both gets would return the same pointer and
    // two users would share one cipher.
    EXPECT_NE(a, b);
    cache.ReleaseCipher(a);
    cache.ReleaseCipher(b);
}

TEST_F(AfKeysTest, ACacheDestroyedWithACipherLentOutSaysSo) {
    afkeys::ServeKey(kAm, kKeyCopy, kAf, afkeys::Key(1));
    afkeys::ServeKey(kAm, kKeyCopy, kAf + 1, afkeys::Key(2));
    {
        // Held by a shared_ptr, as shared_from_this below requires. The enclosing block destroys
        // the cache before the log is read.
        auto cache = std::make_shared<CAfKeys>(nullptr);
        ZqcBlockCipher* lent = nullptr;
        ASSERT_EQ(cache->GetCipher(kJob, kAm, kKeyCopy, kAf, &lent), 0);
        Touch(*cache, kAf + 1);
        EXPECT_EQ(cache->shared_from_this(), cache);
    }
    EXPECT_EQ(CountLoggedLinesEnding("Use count for AmId [2], CopyId [1], AfId [21] is [1]"), 1u);
    // The second entry got its cipher back, so its use count is 0 and its destruction logs
    // nothing.
    EXPECT_FALSE(LoggedLineEnding("AfId [22] is [0]"));
}

TEST_F(AfKeysTest, MapKeysOrderByDomainThenCopyThenArchiveFile) {
    using K = CAfKeys::MapKey;
    // Neighbours differ so that a later field pulls the other way: {1, 9, 9} still precedes {2, 0,
    // 0}. The 0xFFFFFFFF values must sort last; compared as signed numbers they would be -1 and
    // come first.
    K const ordered[] = {{1, 9, 9}, {2, 0, 0}, {2, 0, 0xFFFFFFFF}, {2, 1, 0}, {0xFFFFFFFF, 0, 0}};
    for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(ordered[i] < ordered[i + 1]);
        EXPECT_FALSE(ordered[i + 1] < ordered[i]);
        // An ordered map needs a strict order, in which no key is less than itself; otherwise a
        // lookup would not recognise an equal key.
        EXPECT_FALSE(ordered[i] < ordered[i]);
    }
}

}  // namespace
