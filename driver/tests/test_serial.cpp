// The serial link: checksum, request frames, answer parsing, sequence numbers,
// and whole exchanges with a fake module on a pseudo-terminal (SYN, NAK,
// pieces, time-out, hang-up).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "driver/serial.hpp"
#include "driver/serial_port.hpp"
#include "fake_module.hpp"
#include "logging.hpp"

namespace e_tarvo_driver::driver::serial {
namespace {

using e_tarvo_test::answer_sum;
using e_tarvo_test::AnswerFrame;
using e_tarvo_test::BccForm;
using e_tarvo_test::build_answer_frame;
using e_tarvo_test::Bytes;
using e_tarvo_test::DEFAULT_STATUS;
using e_tarvo_test::FakeModule;
using e_tarvo_test::Step;
using e_tarvo_test::to_bytes;
using namespace std::chrono_literals;

// Turns a result into one comparable string: the error's text on failure, otherwise "ok: "
// followed by the reply's DATA, so a failed expectation prints the driver's own message.
std::string describe(const Result<DeviceReply>& r) {
  if (!r) return r.error().text();
  return fmt::format("ok: {}", r->data);
}

// Uses each case's name field as the parameterised test's suffix, so names within one suite must
// differ and be valid test-name characters.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// ---- checksum and request frames ----

struct BccCase {
  const char* name;
  Bytes bytes;
  // Expected checksum: the 16-bit byte sum split into four 4-bit groups, most significant first,
  // each plus 0x30.
  std::array<std::uint8_t, 4> bcc;
  friend void PrintTo(const BccCase& c, std::ostream* os) { *os << c.name; }
};

class ComputeBcc : public ::testing::TestWithParam<BccCase> {};
TEST_P(ComputeBcc, WritesTheSumAsGroupsPlus0x30) {
  EXPECT_EQ(compute_bcc(GetParam().bytes), GetParam().bcc);
}
// StatusFrame: 0x24+0x20+0xC1+0x05 = 0x010A, groups 0,1,0,A give 0x30,0x31,0x30,0x3A;
// GroupsAboveNine: 0xFF+0xAB = 0x01AA, so a group of 10 becomes 0x3A rather than a hex letter.
INSTANTIATE_TEST_SUITE_P(
    Sums, ComputeBcc,
    ::testing::Values(BccCase{"Empty", {}, {0x30, 0x30, 0x30, 0x30}},
                      BccCase{"StatusFrame", {0x24, 0x20, 0xC1, 0x05}, {0x30, 0x31, 0x30, 0x3A}},
                      BccCase{"GroupsAboveNine", {0xFF, 0xAB}, {0x30, 0x31, 0x3A, 0x3A}},
                      // 257 * 0xFF = 0xFFFF; one more 0xFF wraps to 0x00FE.
                      BccCase{"Largest", Bytes(257, 0xFF), {0x3F, 0x3F, 0x3F, 0x3F}},
                      BccCase{"WrapsModulo65536", Bytes(258, 0xFF), {0x30, 0x30, 0x3F, 0x3E}}),
    case_name<BccCase>);

// Layout is SOH, LEN, SEQ, CMD, DATA, AMB 0x05, four checksum bytes, ETX; with no DATA, LEN is
// 0x24 and the checksum covers LEN through AMB (sum 0x010A).
TEST(BuildRequestFrame, StatusCommandWithoutData) {
  EXPECT_EQ(build_request_frame(0x20, 0xC1, ""),
            (Bytes{0x01, 0x24, 0x20, 0xC1, 0x05, 0x30, 0x31, 0x30, 0x3A, 0x03}));
}

// LEN becomes 0x27 because it counts the three UTF-8 bytes of "Aé", not its two characters.
TEST(BuildRequestFrame, DataGoesBetweenCmdAndAmbUnchanged) {
  // "é" goes out as its two UTF-8 bytes; sum 0x27+0x7F+0x31+0x41+0xC3+0xA9+0x05 = 0x0289.
  EXPECT_EQ(build_request_frame(0x7F, 0x31, "Aé"),
            (Bytes{0x01, 0x27, 0x7F, 0x31, 0x41, 0xC3, 0xA9, 0x05, 0x30, 0x32, 0x38, 0x39, 0x03}));
}

struct LenCase {
  const char* name;
  // Number of DATA bytes sent.
  std::size_t n;
  // Expected LEN byte: 0x24 plus n, kept to 8 bits.
  std::uint8_t len;
  friend void PrintTo(const LenCase& c, std::ostream* os) { *os << c.name; }
};
class RequestLength : public ::testing::TestWithParam<LenCase> {};
// For n data bytes the frame is n+10 bytes; AMB sits at 4+n, the checksum at 5+n and covers the
// n+4 bytes from LEN to AMB, so only LEN wraps while every data byte still goes out.
TEST_P(RequestLength, WrapsModulo256AndKeepsEveryByte) {
  const std::string data(GetParam().n, 'x');
  const Bytes frame = build_request_frame(0x20, 0x31, data);
  ASSERT_EQ(frame.size(), GetParam().n + 10);
  EXPECT_EQ(frame[1], GetParam().len);
  EXPECT_EQ(frame[4 + GetParam().n], AMB);
  EXPECT_EQ(frame.back(), ETX);
  const auto bcc = compute_bcc(std::span(frame).subspan(1, GetParam().n + 4));
  EXPECT_TRUE(std::equal(bcc.begin(), bcc.end(), frame.begin() + 5 + GetParam().n));
}
// 0x24+219 = 255 = 0xFF; 220 gives 256, which wraps to 0x00; 300 gives 336 - 256 = 80 = 0x50.
INSTANTIATE_TEST_SUITE_P(Sizes, RequestLength,
                         ::testing::Values(LenCase{"Largest", 219, 0xFF},
                                           LenCase{"FirstWrap", 220, 0x00},
                                           LenCase{"PastWrap", 300, 0x50}),
                         case_name<LenCase>);

struct MatchCase {
  const char* name;
  // value is the checksum read from the answer, sum the one computed over its bytes.
  std::uint16_t value, sum;
  bool accepted;
  friend void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }
};
class BccMatches : public ::testing::TestWithParam<MatchCase> {};
TEST_P(BccMatches, AcceptsTheFiveForms) {
  // seq 0x21, cmd 0x31: every form gives a different value.
  EXPECT_EQ(bcc_matches(GetParam().value, GetParam().sum, 0x21, 0x31), GetParam().accepted);
}
// With SEQ 0x21 and CMD 0x31, sum 0x1234 is accepted as is, +0x21 (0x1255), +0x52 (0x1286), +0x31
// (0x1265) or +0xE1 (0x1315); additions wrap at 65536, so 0xFFF0+0xE1 is 0x00D1. Subtracting 0xE1
// or adding SEQ twice (0x1276) is refused.
INSTANTIATE_TEST_SUITE_P(Forms, BccMatches,
                         ::testing::Values(MatchCase{"Sum", 0x1234, 0x1234, true},
                                           MatchCase{"PlusSeq", 0x1255, 0x1234, true},
                                           MatchCase{"PlusSeqCmd", 0x1286, 0x1234, true},
                                           MatchCase{"PlusCmd", 0x1265, 0x1234, true},
                                           MatchCase{"PlusE1", 0x1315, 0x1234, true},
                                           MatchCase{"PlusE1Wraps", 0x00D1, 0xFFF0, true},
                                           MatchCase{"PlusSeqWraps", 0x0011, 0xFFF0, true},
                                           MatchCase{"OffByOne", 0x1235, 0x1234, false},
                                           MatchCase{"MinusE1", 0x1153, 0x1234, false},
                                           MatchCase{"SeqTwice", 0x1276, 0x1234, false}),
                         case_name<MatchCase>);

// ---- sequence counter ----

TEST(SeqCounter, StartsAt0x20AndWrapsFrom0xFFTo0x20) {
  // SEQ_COUNTER is shared by every test in the process, so each test that checks sequence numbers
  // first puts it back to 0x20.
  reset_seq();
  // take_seq returns the current value and then advances the counter.
  EXPECT_EQ(take_seq(), 0x20);
  EXPECT_EQ(take_seq(), 0x21);
  // Setting the counter directly reaches the top of the range without 222 takes.
  SEQ_COUNTER.store(0xFE);
  EXPECT_EQ(take_seq(), 0xFE);
  EXPECT_EQ(take_seq(), 0xFF);
  // After 0xFF the next value is 0x20, so 0x00 to 0x1F are never handed out.
  EXPECT_EQ(take_seq(), 0x20);
  // Leaves the counter at its start value for whichever test runs next.
  reset_seq();
  EXPECT_EQ(SEQ_COUNTER.load(), 0x20);
}

TEST(SeqCounter, ConcurrentTakersGetEveryValueOnce) {
  // 4 threads * 56 takes = 224, the whole 0x20..0xFF cycle once.
  reset_seq();
  // Each thread appends only to its own vector, so the test needs no lock; only take_seq is
  // shared.
  std::array<std::vector<std::uint8_t>, 4> taken;
  std::vector<std::thread> threads;
  for (auto& mine : taken)
    threads.emplace_back([&mine] {
      for (int i = 0; i < 56; ++i) mine.push_back(take_seq());
    });
  for (auto& t : threads) t.join();
  std::vector<std::uint8_t> all;
  for (auto& mine : taken) all.insert(all.end(), mine.begin(), mine.end());
  // Sorted, the merged values must equal the cycle exactly: a value given twice or skipped would
  // change the list.
  std::sort(all.begin(), all.end());
  std::vector<std::uint8_t> cycle;
  for (unsigned v = 0x20; v <= 0xFF; ++v) cycle.push_back(static_cast<std::uint8_t>(v));
  EXPECT_EQ(all, cycle);
  // Exactly one full cycle was taken, so the counter is back where it started.
  EXPECT_EQ(SEQ_COUNTER.load(), 0x20);
}

// ---- answer parsing ----

Bytes answer(AnswerFrame a) {
  return build_answer_frame(a);
}
// Copy of the frame with one byte replaced; at() throws if the offset is past the end.
Bytes changed(Bytes frame, std::size_t offset, std::uint8_t value) {
  frame.at(offset) = value;
  return frame;
}
// Adds raw bytes after the frame's last byte, outside any checksum.
Bytes appended(Bytes frame, std::string_view tail) {
  frame.insert(frame.end(), tail.begin(), tail.end());
  return frame;
}

struct ParseErrorCase {
  const char* name;
  Bytes frame;
  std::string error;
  friend void PrintTo(const ParseErrorCase& c, std::ostream* os) { *os << c.name; }
};
class ParseAnswerError : public ::testing::TestWithParam<ParseErrorCase> {};
TEST_P(ParseAnswerError, GivesTheSerialErrorText) {
  // Every parse error reaches the caller prefixed with "Erreur série : ".
  EXPECT_EQ(describe(parse_answer_frame(GetParam().frame)), "Erreur série : " + GetParam().error);
}

// DATA holding a BRK ... AMB stretch with a readable checksum after it: an
// earlier candidate whose checksum is wrong.
const std::string DECOY = std::string(
    "\x04"
    "ABCDEF"
    "\x05"
    "0000",
    12);

// Cases below assume the answer layout SOH, LEN, SEQ, CMD, DATA, BRK 0x04, six status bytes, AMB,
// four checksum bytes, ETX; with empty DATA the AMB is at index 11. BccForm::Bad writes the true
// sum plus 0x8000, and when several BRK-to-AMB candidates carry a readable checksum, the error
// names the last one. In the long case the sum passes 65536 many times (3000 × 0x7A alone is
// 366000), hence the mask with 0xFFFF. A checksum that cannot be read, such as "++10", leaves no
// candidate at all.
INSTANTIATE_TEST_SUITE_P(
    Errors, ParseAnswerError,
    ::testing::Values(
        ParseErrorCase{"LoneEtx", {0x03}, "Trame trop courte : 1 octets (min 14)"},
        ParseErrorCase{"ThirteenBytes", appended(Bytes{0x01}, std::string(11, 'x') + "\x03"),
                       "Trame trop courte : 13 octets (min 14)"},
        ParseErrorCase{"NotSoh", changed(answer({}), 0, 0xAB), "SOH attendu, reçu : 0xAB"},
        // LEN 0x2B + SEQ 0x20 + CMD 0xC1 + BRK + 0x80..0x85 + AMB = 0x0424.
        ParseErrorCase{"BadBcc", answer({.bcc = BccForm::Bad}),
                       "BCC invalide : attendu 0x0424, reçu 0x8424"},
        ParseErrorCase{"BadBccNamesTheLastReadableCandidate",
                       answer({.data = DECOY, .bcc = BccForm::Bad}),
                       fmt::format("BCC invalide : attendu 0x{:04X}, reçu 0x{:04X}",
                                   answer_sum(answer({.data = DECOY})),
                                   answer_sum(answer({.data = DECOY})) + 0x8000)},
        // Decoys spread over a DATA whose sum passes 65536 many times.
        ParseErrorCase{
            "BadBccAfterLongDataWithDecoys",
            answer({.data = DECOY + std::string(3000, 'z') + DECOY, .bcc = BccForm::Bad}),
            fmt::format("BCC invalide : attendu 0x{:04X}, reçu 0x{:04X}",
                        answer_sum(answer({.data = DECOY + std::string(3000, 'z') + DECOY})),
                        (answer_sum(answer({.data = DECOY + std::string(3000, 'z') + DECOY})) +
                         0x8000) &
                            0xFFFF)},
        ParseErrorCase{"FourteenBytesWithoutBrk",
                       appended(Bytes{0x01}, std::string(12, 'x') + "\x03"),
                       "BRK/AMB/BCC introuvables dans la trame"},
        ParseErrorCase{"SixteenBytesWithBrk",
                       appended(Bytes{0x01, 0x2B, 0x20, 0xC1, 0x04}, std::string("000000\x05"
                                                                                 "0000",
                                                                                 10) +
                                                                         "\x03"),
                       "BRK/AMB/BCC introuvables dans la trame"},
        ParseErrorCase{"NoAmb", changed(answer({}), 11, 'x'),
                       "BRK/AMB/BCC introuvables dans la trame"},
        ParseErrorCase{"UnreadableBcc", answer({.bcc = BccForm::Unreadable}),
                       "BRK/AMB/BCC introuvables dans la trame"},
        ParseErrorCase{"BccHexWithTwoSigns", answer({.bcc_text = "++10"}),
                       "BRK/AMB/BCC introuvables dans la trame"},
        ParseErrorCase{"DataNotUtf8", answer({.data = "ok\xFF"}),
                       "Données DATA non-UTF8 : invalid utf-8 sequence of 1 bytes from index 2"},
        ParseErrorCase{"DataCutInACharacter", answer({.data = "ok\xC3"}),
                       "Données DATA non-UTF8 : incomplete utf-8 byte sequence from index 2"},
        ParseErrorCase{"DataBadContinuation", answer({.data = "\xE2\x82X"}),
                       "Données DATA non-UTF8 : invalid utf-8 sequence of 2 bytes from index 0"},
        ParseErrorCase{"DataSurrogate", answer({.data = "\xED\xA0\x80"}),
                       "Données DATA non-UTF8 : invalid utf-8 sequence of 1 bytes from index 0"}),
    case_name<ParseErrorCase>);

struct ParseCase {
  const char* name;
  Bytes frame;
  DeviceReply reply;
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};
class ParseAnswer : public ::testing::TestWithParam<ParseCase> {};
// All four parsed fields are compared, not only DATA.
TEST_P(ParseAnswer, DecodesTheAnswer) {
  auto r = parse_answer_frame(GetParam().frame);
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ(r->data, GetParam().reply.data);
  EXPECT_EQ(r->status, GetParam().reply.status);
  EXPECT_EQ(r->seq, GetParam().reply.seq);
  EXPECT_EQ(r->cmd, GetParam().reply.cmd);
}

// "OK" with SEQ 0x31 and CMD 0x9A: sum 0x04AA, so the hexadecimal text form
// holds letters and is not read as groups.
AnswerFrame ok(BccForm form = BccForm::Groups) {
  // The checksum form is chosen by the caller; DATA, SEQ and CMD are fixed so that every case
  // below gives the same reply.
  return {.data = "OK", .seq = 0x31, .cmd = 0x9A, .bcc = form};
}
// Writes the given text in place of the computed checksum, to test how the four checksum bytes are
// read.
AnswerFrame ok_text(std::string bcc) {
  auto a = ok();
  a.bcc_text = std::move(bcc);
  return a;
}
const DeviceReply OK_REPLY{"OK", DEFAULT_STATUS, 0x31, 0x9A};

// Sum 0x04AA written as groups is "04::" (0xA+0x30 = ':'), as hex text "04AA" in either case or
// with a leading plus as "+4AA". Escapes are decoded in one pass, so "^amp;lt;" gives "&lt;" and
// not "<". A candidate whose checksum is wrong or unreadable is passed over and its bytes stay in
// DATA, and bytes after the matching frame do not affect the result.
INSTANTIATE_TEST_SUITE_P(
    Answers, ParseAnswer,
    ::testing::Values(
        ParseCase{"Groups", answer(ok()), OK_REPLY},
        ParseCase{"GroupsWritten", answer(ok_text("04::")), OK_REPLY},
        ParseCase{"HexText", answer(ok(BccForm::HexText)), OK_REPLY},
        ParseCase{"HexTextUpper", answer(ok_text("04AA")), OK_REPLY},
        ParseCase{"HexTextLower", answer(ok_text("04aa")), OK_REPLY},
        ParseCase{"HexTextWithPlus", answer(ok_text("+4AA")), OK_REPLY},
        ParseCase{"PlusSeq", answer(ok(BccForm::PlusSeq)), OK_REPLY},
        ParseCase{"PlusSeqCmd", answer(ok(BccForm::PlusSeqCmd)), OK_REPLY},
        ParseCase{"PlusCmd", answer(ok(BccForm::PlusCmd)), OK_REPLY},
        ParseCase{"PlusE1", answer(ok(BccForm::PlusE1)), OK_REPLY},
        ParseCase{
            "EmptyData", answer({.seq = 0x20, .cmd = 0xC1}), {"", DEFAULT_STATUS, 0x20, 0xC1}},
        ParseCase{"StatusAsReceived",
                  answer({.data = "x", .status = {0x00, 0x04, 0x05, 0x03, 0xFF, 0x16}}),
                  {"x", {0x00, 0x04, 0x05, 0x03, 0xFF, 0x16}, 0x20, 0xC1}},
        ParseCase{"Unescaped",
                  answer({.data = "a^x2c;b^amp;lt;^xa;"}),
                  {"a,b&lt;\r", DEFAULT_STATUS, 0x20, 0xC1}},
        ParseCase{"Utf8Data",
                  answer({.data = "Société 日本"}),
                  {"Société 日本", DEFAULT_STATUS, 0x20, 0xC1}},
        ParseCase{"EarlierCandidateWithWrongBcc",
                  answer({.data = DECOY}),
                  {DECOY, DEFAULT_STATUS, 0x20, 0xC1}},
        ParseCase{"EarlierCandidateWithUnreadableBcc",
                  answer({.data = std::string("\x04"
                                              "ABCDEF"
                                              "\x05"
                                              "ZZZZ",
                                              12)}),
                  {std::string("\x04"
                               "ABCDEF"
                               "\x05"
                               "ZZZZ",
                               12),
                   DEFAULT_STATUS, 0x20, 0xC1}},
        ParseCase{"LongDataAfterDecoys",
                  answer({.data = DECOY + std::string(3000, 'z')}),
                  {DECOY + std::string(3000, 'z'), DEFAULT_STATUS, 0x20, 0xC1}},
        ParseCase{"BytesAfterBccNotExamined", appended(answer(ok()), "\x01garbage\x03"), OK_REPLY}),
    case_name<ParseCase>);

// ---- whole exchanges over a pseudo-terminal ----

class Exchange : public ::testing::Test {
 protected:
  // Every exchange test starts with the first sequence number 0x20.
  void SetUp() override { reset_seq(); }
  // Anything the fake module recorded as a problem during the test fails it here.
  void TearDown() override { EXPECT_EQ(module.problems(), ""); }

  FakeModule module;
  // Must stay declared after module: members are built in declaration order and the port comes
  // from the module.
  SerialPort port = module.port();
};

TEST_F(Exchange, SendsTheFrameAndDecodesTheAnswer) {
  // The module hands the responder the CMD and the DATA as they arrived; the answer's "^x2c;"
  // comes back as a comma.
  module.set_responder([](std::uint8_t cmd, std::string_view data) {
    return fmt::format("cmd={:02X} data={} ^x2c;", cmd, data);
  });
  auto r = exchange_frame(port, 0x31, "Pain^x2c; 1kg,A,1.50");
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ(*r, (DeviceReply{"cmd=31 data=Pain, 1kg,A,1.50 ,", DEFAULT_STATUS, 0x20, 0x31}));
  auto requests = module.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The request DATA went out as given, escape sequence included: only the answer is unescaped.
  EXPECT_EQ(requests[0].raw, build_request_frame(0x20, 0x31, "Pain^x2c; 1kg,A,1.50"));
}

TEST_F(Exchange, SequenceNumbersFollowTheCounter) {
  // Goes through the ExchangeFn form, which takes a pointer to the port.
  const ExchangeFn exchange = serial_exchange;
  ASSERT_TRUE(exchange(&port, 0xC1, ""));
  ASSERT_TRUE(exchange(&port, 0xC1, ""));
  // The counter is moved to 0xFF and then restart_sequence is called on the module, before the
  // next exchange.
  SEQ_COUNTER.store(0xFF);
  module.restart_sequence();
  ASSERT_TRUE(exchange(&port, 0xC1, ""));
  ASSERT_TRUE(exchange(&port, 0xC1, ""));
  std::vector<std::uint8_t> seqs;
  for (auto& r : module.requests()) seqs.push_back(r.seq);
  // The counter wraps from 0xFF to 0x20 between exchanges as it does in take_seq.
  EXPECT_EQ(seqs, (std::vector<std::uint8_t>{0x20, 0x21, 0xFF, 0x20}));
  EXPECT_EQ(module.requests()[0].raw,
            (Bytes{0x01, 0x24, 0x20, 0xC1, 0x05, 0x30, 0x31, 0x30, 0x3A, 0x03}));
}

// 300 bytes make LEN wrap to 0x50 (0x24+300 = 336), yet the module must record all 300 data bytes.
TEST_F(Exchange, PortOpenedByPathWorksAndLongDataIsSentWhole) {
  auto opened = SerialPort::open(module.path(), 115200);
  ASSERT_TRUE(opened) << opened.error();
  const std::string data(300, 'd');
  auto r = exchange_frame(*opened, 0x31, data);
  ASSERT_TRUE(r) << describe(r);
  ASSERT_EQ(module.requests().size(), 1u);
  EXPECT_EQ(module.requests()[0].data, data);
}

// The answer's SEQ and CMD differ from the request's, and its checksum is in the plus-0xE1 form;
// the reply is still accepted and keeps the values that were received.
TEST_F(Exchange, AnswerWithOtherSeqAndCmdIsReturnedAsReceived) {
  Step step = Step::answer_with("x");
  step.seq = 0x77;
  step.cmd = 0x2B;
  step.bcc = BccForm::PlusE1;
  module.then(step);
  auto r = exchange_frame(port, 0xC1, "");
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ(r->seq, 0x77);
  EXPECT_EQ(r->cmd, 0x2B);
}

// However the answer's bytes arrive, the result is the same.
struct DeliveryCase {
  const char* name;
  Step step;
  friend void PrintTo(const DeliveryCase& c, std::ostream* os) { *os << c.name; }
};
// The default DATA holds a SYN byte (0x16) between two letters. syn, pieces and a 5 ms pause are
// set on the fake module's step; the cases below use them to put SYN bytes ahead of the answer and
// to split it into reads of the listed sizes.
Step delivered(std::size_t syn, std::vector<std::size_t> pieces,
               std::string data =
                   "A\x16"
                   "B") {
  Step s = Step::answer_with(std::move(data));
  s.syn = syn;
  s.pieces = std::move(pieces);
  s.pause = 5ms;
  return s;
}
class AnswerDelivery : public Exchange, public ::testing::WithParamInterface<DeliveryCase> {};
TEST_P(AnswerDelivery, GivesTheSameReply) {
  module.then(GetParam().step);
  auto r = exchange_frame(port, 0xC1, "");
  // A SYN once the answer has begun is part of it.
  EXPECT_EQ(describe(r),
            "ok: A\x16"
            "B");
}
// Cases cover one whole write, SYN bytes ahead, single-byte reads, three uneven pieces and an SOH
// sent on its own.
INSTANTIATE_TEST_SUITE_P(Pieces, AnswerDelivery,
                         ::testing::Values(DeliveryCase{"Whole", delivered(0, {})},
                                           DeliveryCase{"SynAhead", delivered(3, {})},
                                           DeliveryCase{"SynAheadOneByOne", delivered(2, {1})},
                                           DeliveryCase{"OneByteAtATime", delivered(0, {1})},
                                           DeliveryCase{"ThreePieces", delivered(1, {4, 9, 100})},
                                           DeliveryCase{"SoleSohFirst", delivered(0, {1, 100})}),
                         case_name<DeliveryCase>);

// One send and three resends are all answered by NAK, so the fourth NAK ends the exchange; every
// resend reuses the first SEQ, which is why all four raw frames are equal and the counter moves
// only from 0xAB to 0xAC.
TEST_F(Exchange, FourNaksEndWithNakAfterThreeResends) {
  module.then(4, Step::nak());
  logging::ScopedCapture capture;
  SEQ_COUNTER.store(0xAB);
  module.restart_sequence();
  auto r = exchange_frame(port, 0xC1, "");
  EXPECT_EQ(describe(r), "QPA : requête invalide (NAK)");
  EXPECT_THAT(capture.messages(Level::Warn),
              ::testing::ElementsAre("[QPA] NAK reçu (tentative 1/3), relance avec SEQ=0xAB",
                                     "[QPA] NAK reçu (tentative 2/3), relance avec SEQ=0xAB",
                                     "[QPA] NAK reçu (tentative 3/3), relance avec SEQ=0xAB"));
  // Each warning must be logged under the serial target.
  for (auto& e : capture.events()) EXPECT_EQ(e.target, target::SERIAL);
  auto requests = module.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (auto& req : requests) EXPECT_EQ(req.raw, build_request_frame(0xAB, 0xC1, ""));
  EXPECT_EQ(SEQ_COUNTER.load(), 0xAC);
}

class NakResends : public Exchange, public ::testing::WithParamInterface<int> {};
// One or three NAKs followed by an answer: one warning per NAK and one request more than the NAKs,
// three being the most that still succeed.
TEST_P(NakResends, AnswerAfterNaksIsAccepted) {
  module.then(static_cast<std::size_t>(GetParam()), Step::nak()).then(Step::answer_with("fin"));
  logging::ScopedCapture capture;
  EXPECT_EQ(describe(exchange_frame(port, 0x38, "")), "ok: fin");
  EXPECT_EQ(capture.messages(Level::Warn).size(), static_cast<std::size_t>(GetParam()));
  EXPECT_EQ(module.requests().size(), static_cast<std::size_t>(GetParam()) + 1);
}
INSTANTIATE_TEST_SUITE_P(Counts, NakResends, ::testing::Values(1, 3));

// The stale answer comes in the same write as the NAK; the driver drops it, resends the identical
// frame and returns only the answer to that resend.
TEST_F(Exchange, AnswerBytesBehindANakInTheSameReadAreDropped) {
  Step nak = Step::nak();
  nak.bytes = build_answer_frame({.data = "stale"});
  module.then(nak).then(Step::answer_with("fresh"));
  auto r = exchange_frame(port, 0xC1, "");
  EXPECT_EQ(describe(r), "ok: fresh");
  auto requests = module.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].raw, requests[1].raw);
}

TEST_F(Exchange, NakLateInTheWindowStartsANewWindowForTheResentFrame) {
  // The answer comes after the first window would have ended, but within the
  // window that the re-sent frame opened.
  constexpr auto window = 2000ms;
  // NAK at 1400 ms and answer 1400 ms later make 2800 ms in all, past the first 2000 ms window but
  // inside the one the resend opened.
  Step late_nak = Step::nak();
  late_nak.delay = 1400ms;
  Step late_answer = Step::answer_with("fin");
  late_answer.delay = 1400ms;
  module.then(late_nak).then(late_answer);
  EXPECT_EQ(describe(exchange_frame(port, 0xC1, "", window)), "ok: fin");
  EXPECT_EQ(module.requests().size(), 2u);
}

TEST_F(Exchange, SilentModuleTimesOutAfterTheReplyWindow) {
  module.then(Step::silence());
  const auto start = std::chrono::steady_clock::now();
  // A 300 ms window instead of the default keeps the test short; the error text stays the same
  // whatever window is passed.
  auto r = exchange_frame(port, 0xC1, "", 300ms);
  EXPECT_EQ(describe(r), "Timeout : pas de réponse du QPA dans les 30s");
  // The exchange must not give up before its window has run out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

// The trailing bytes after a complete answer have no ETX, so the exchange keeps reading and ends
// by time-out instead of returning the answer.
TEST_F(Exchange, AnswerFollowedByBytesWithoutEtxWaitsThenTimesOut) {
  Step step = Step::answer();
  step.bytes = to_bytes("\x16more");
  module.then(step);
  EXPECT_EQ(describe(exchange_frame(port, 0xC1, "", 300ms)),
            "Timeout : pas de réponse du QPA dans les 30s");
}

// A read that ends with an ETX inside DATA: what has come so far is parsed.
struct EarlyEtxCase {
  const char* name;
  std::string data;
  // Size of the first read; the rest follows after a 300 ms pause.
  std::size_t first_piece;
  std::string error;
  friend void PrintTo(const EarlyEtxCase& c, std::ostream* os) { *os << c.name; }
};
class EarlyEtx : public Exchange, public ::testing::WithParamInterface<EarlyEtxCase> {};
// Short: SOH, LEN, SEQ, CMD, "AB" and the ETX from DATA make 7 bytes, under the 14-byte minimum.
// Long: 4 header bytes plus 15 DATA bytes up to the ETX make 19, enough length but with no BRK,
// AMB or checksum.
TEST_P(EarlyEtx, ParsesTheBytesUpToIt) {
  Step step = Step::answer_with(GetParam().data);
  step.pieces = {GetParam().first_piece, 1000};
  step.pause = 300ms;
  module.then(step);
  EXPECT_EQ(describe(exchange_frame(port, 0xC1, "")), "Erreur série : " + GetParam().error);
}
INSTANTIATE_TEST_SUITE_P(Lengths, EarlyEtx,
                         ::testing::Values(EarlyEtxCase{"Short",
                                                        "AB\x03"
                                                        "CD",
                                                        7, "Trame trop courte : 7 octets (min 14)"},
                                           EarlyEtxCase{"Long",
                                                        "ABCDEFGHIJKLMN\x03"
                                                        "OP",
                                                        19,
                                                        "BRK/AMB/BCC introuvables dans la trame"}),
                         case_name<EarlyEtxCase>);

// A module that stops taking data: the write gives up at the reply time-out,
// counted from its start, waiting in the system rather than spinning; once
// the module reads again the line works as before.
struct StallCase {
  const char* name;
  bool fill_line;         // the line's queue is full before the write
  std::size_t data_size;  // request data
  friend void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }
};

// CPU time used by the calling thread alone, compared below with wall time to tell a blocked wait
// from a busy loop.
std::chrono::nanoseconds thread_cpu_time() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

class StalledModule : public Exchange, public ::testing::WithParamInterface<StallCase> {};
TEST_P(StalledModule, WriteEndsAtTheBoundWithoutSpinning) {
  constexpr auto bound = 1000ms;
  // The module stops taking bytes; in one case its queue is also filled first, and fill_line must
  // report that it wrote something.
  module.stop_reading();
  if (GetParam().fill_line) ASSERT_GT(module.fill_line(), 0u);

  const auto cpu_start = thread_cpu_time();
  const auto start = std::chrono::steady_clock::now();
  // The exchange runs on this thread, so its CPU time is what thread_cpu_time measures.
  auto r = exchange_frame(port, 0x31, std::string(GetParam().data_size, 'd'), bound);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto cpu = thread_cpu_time() - cpu_start;

  EXPECT_EQ(describe(r), "Erreur série : Erreur d'écriture : délai dépassé");
  EXPECT_GE(elapsed, bound);
  EXPECT_LT(elapsed, bound + 10s);
  // Less than a quarter of the elapsed time spent on the processor means the write waited in the
  // system.
  EXPECT_LT(cpu, elapsed / 4) << "the write loop used the processor while it waited";

  module.resume_reading();
  // After reading resumes, an exchange with an empty answer succeeds on the same port.
  EXPECT_EQ(describe(exchange_frame(port, 0xC1, "")), "ok: ");
}
// 256 << 10 is 262144 data bytes, a frame meant to be longer than the line's queue.
INSTANTIATE_TEST_SUITE_P(Writes, StalledModule,
                         ::testing::Values(StallCase{"QueueAlreadyFull", true, 0},
                                           StallCase{"FrameLongerThanTheQueue", false, 256 << 10}),
                         case_name<StallCase>);

// A line that starts cooked, with flow control on, as a real port does: the
// opening makes it raw, so every control byte passes both ways unchanged.
TEST(CookedLine, OpeningMakesItRawSoControlBytesPassBothWays) {
  // Built without the Exchange fixture, so the sequence reset and the module's problem check are
  // done by hand below.
  FakeModule module({}, e_tarvo_test::Line::Cooked);
  auto port = SerialPort::open(module.path(), 115200);
  ASSERT_TRUE(port) << port.error();
  // Line ends, XON/XOFF, erase, suspend, quit, reprint, word erase, literal
  // next (SYN), kill (NAK), discard and backspace; ETX and BRK end the frame.
  const std::string control = "\r\n\x11\x13\x7f\x1a\x1c\x12\x17\x16\x15\x0f\x08";
  Step step = Step::answer_with(control);
  // The status carries XON, XOFF, BRK, NAK, SYN and DEL, which must also arrive unchanged.
  step.status = {0x11, 0x13, 0x04, 0x15, 0x16, 0x7F};
  module.then(step);
  reset_seq();
  // Newline, carriage return, XON, XOFF and DEL in the request must reach the module as sent.
  const std::string sent = "a\nb\rc\x11\x13\x7f";
  // The 2000 ms window stands in for the default reply window.
  auto r = exchange_frame(*port, 0x31, sent, 2000ms);
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ(r->data, control);
  EXPECT_EQ(r->status, step.status);
  EXPECT_EQ(r->seq, 0x20);
  EXPECT_EQ(r->cmd, 0x31);
  ASSERT_EQ(module.requests().size(), 1u);
  EXPECT_EQ(module.requests()[0].data, sent);
  EXPECT_EQ(module.problems(), "");
}

// An unplugged module ends the exchange at once, not after the reply window.
struct HangUpCase {
  const char* name;
  Step step;
  friend void PrintTo(const HangUpCase& c, std::ostream* os) { *os << c.name; }
};
// The first 8 bytes of an answer, then the line is dropped.
Step partial_then_hang_up() {
  Bytes frame = build_answer_frame({.data = "partial"});
  frame.resize(8);
  Step s = Step::raw(frame);
  s.hang_up_after = true;
  return s;
}
class HangUp : public Exchange, public ::testing::WithParamInterface<HangUpCase> {};
// Whether nothing or part of an answer has come, the error is the disconnection one.
TEST_P(HangUp, EndsTheExchangeAtOnce) {
  module.then(GetParam().step);
  EXPECT_EQ(describe(exchange_frame(port, 0xC1, "")), "Erreur série : Port série déconnecté");
}
INSTANTIATE_TEST_SUITE_P(When, HangUp,
                         ::testing::Values(HangUpCase{"BeforeAnswer", Step::hang_up()},
                                           HangUpCase{"MidAnswer", partial_then_hang_up()}),
                         case_name<HangUpCase>);

// The second exchange fails already at its write; only the start of that message is checked, since
// what follows it is left to the system.
TEST_F(Exchange, AfterAHangUpTheNextWriteFails) {
  module.then(Step::hang_up());
  EXPECT_EQ(describe(exchange_frame(port, 0xC1, "")), "Erreur série : Port série déconnecté");
  EXPECT_THAT(describe(exchange_frame(port, 0xC1, "")),
              ::testing::StartsWith("Erreur série : Erreur d'écriture : "));
}

}  // namespace
}  // namespace e_tarvo_driver::driver::serial
