// MediaId: fields in their places, independent copies, field-by-field order and the text form.
#include <vorlu/mediaid.h>

#include <reports.h>

#include <gtest/gtest.h>

#include "order_check.h"

#include <climits>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using zelk::iface::Vorlu::MediaId;

// Tests the MediaId record by writing values through its constructor and setters and reading them
// back through getters, comparisons and the text form. Two of the cases run off one table of ten
// fields, where each entry knows how to set its field low or high, how to read it and what text to
// expect. The order of that table matters: it has to match both the order of the text form and the
// order in which the record compares its fields.
const char* const kDefaultText =
    "MediaId; name=; type=; is_tab=0; is_insert=0; width=0; length=0; weight=0; color_name=; "
    "punch_count=0; cycle_length=0";

TEST(MediaId, DefaultRecord) {
  MediaId m;
  EXPECT_EQ(m.getName(), "");
  EXPECT_EQ(m.getType(), "");
  EXPECT_FALSE(m.getIsTab());
  EXPECT_FALSE(m.getIsInsert());
  EXPECT_EQ(m.getWidth(), 0);
  EXPECT_EQ(m.getLength(), 0);
  EXPECT_EQ(m.getWeight(), 0);
  EXPECT_EQ(m.getColorName(), "");
  EXPECT_EQ(m.getPunchCount(), 0);
  EXPECT_EQ(m.getCycleLength(), 0);
  EXPECT_EQ(m.toString(), kDefaultText);
}

TEST(MediaId, ConstructorPutsEveryArgumentInItsPlace) {
  // Declared before the records are built, so the empty check at the end covers their
  // construction, getters and text form alike.
  testsupport::CapturedReports reports;
  // The numbers all differ, so two exchanged int arguments would show in a getter, as would an
  // exchanged pair of flags.
  MediaId m("plain", "paper", false, true, 210, 297, 80, "white", 3, -4);
  EXPECT_EQ(m.getName(), "plain");
  EXPECT_EQ(m.getType(), "paper");
  EXPECT_FALSE(m.getIsTab());
  EXPECT_TRUE(m.getIsInsert());
  EXPECT_EQ(m.getWidth(), 210);
  EXPECT_EQ(m.getLength(), 297);
  EXPECT_EQ(m.getWeight(), 80);
  EXPECT_EQ(m.getColorName(), "white");
  EXPECT_EQ(m.getPunchCount(), 3);
  EXPECT_EQ(m.getCycleLength(), -4);
  EXPECT_EQ(m.toString(),
            "MediaId; name=plain; type=paper; is_tab=0; is_insert=1; width=210; length=297; "
            "weight=80; color_name=white; punch_count=3; cycle_length=-4");
  // The flags are the other way round from the first record, which rules out a flag getter that
  // returns a constant.
  MediaId tab("", "", true, false, 0, 0, 0, "", 0, 0);
  EXPECT_TRUE(tab.getIsTab());
  EXPECT_FALSE(tab.getIsInsert());
  EXPECT_TRUE(reports.All().empty());
}

// Each field with a low and a high value, how it is set, read and written in the text.
struct Field {
  // TextOf builds the expected text from this name, so it must match the record's own spelling.
  const char* label;
  // A true `high` picks the value that must sort after the one picked by false.
  std::function<void(MediaId&, bool high)> set;
  std::function<std::string(const MediaId&)> get;  // the value as the text form writes it
  // Expected results of `get` after `set` with false and with true.
  std::string lowText, highText;
};

// Pairs sit at edges of the ordering: A before AB is a prefix, z before byte 0xC3 needs unsigned
// bytes, INT_MIN before INT_MAX would break a comparison by subtraction, and "a" before "a" plus a
// zero byte needs the length rather than a terminator.
std::vector<Field> Fields() {
  // The getters capture both helpers by value because the returned functions outlive this call.
  auto str = [](const std::string& s) { return s; };
  auto num = [](long long v) { return std::to_string(v); };
  return {
      {"name", [](MediaId& m, bool h) { m.setName(h ? "AB" : "A"); },
       [=](const MediaId& m) { return str(m.getName()); }, "A", "AB"},
      {"type", [](MediaId& m, bool h) { m.setType(h ? "\xC3" : "z"); },
       [=](const MediaId& m) { return str(m.getType()); }, "z", "\xC3"},
      {"is_tab", [](MediaId& m, bool h) { m.setIsTab(h); },
       [=](const MediaId& m) { return num(m.getIsTab()); }, "0", "1"},
      {"is_insert", [](MediaId& m, bool h) { m.setIsInsert(h); },
       [=](const MediaId& m) { return num(m.getIsInsert()); }, "0", "1"},
      {"width", [](MediaId& m, bool h) { m.setWidth(h ? 0 : -1); },
       [=](const MediaId& m) { return num(m.getWidth()); }, "-1", "0"},
      {"length", [](MediaId& m, bool h) { m.setLength(h ? INT_MAX : INT_MIN); },
       [=](const MediaId& m) { return num(m.getLength()); }, "-2147483648", "2147483647"},
      {"weight", [](MediaId& m, bool h) { m.setWeight(h ? 81 : 80); },
       [=](const MediaId& m) { return num(m.getWeight()); }, "80", "81"},
      {"color_name", [](MediaId& m, bool h) { m.setColorName(h ? std::string("a\0", 2) : "a"); },
       [=](const MediaId& m) { return str(m.getColorName()); }, "a", std::string("a\0", 2)},
      {"punch_count", [](MediaId& m, bool h) { m.setPunchCount(h ? 2 : -2); },
       [=](const MediaId& m) { return num(m.getPunchCount()); }, "-2", "2"},
      {"cycle_length", [](MediaId& m, bool h) { m.setCycleLength(h ? 1000 : 999); },
       [=](const MediaId& m) { return num(m.getCycleLength()); }, "999", "1000"},
  };
}

// The text form of a record whose fields hold `texts`, in field order.
std::string TextOf(const std::vector<Field>& fields, const std::vector<std::string>& texts) {
  // `texts` is indexed without a check, so it needs an entry for each field.
  std::string out = "MediaId";
  for (std::size_t i = 0; i < fields.size(); ++i) out += std::string("; ") + fields[i].label + "=" + texts[i];
  return out;
}

TEST(MediaId, EachSetterChangesOnlyItsFieldAndItsPartOfTheText) {
  const std::vector<Field> fields = Fields();
  const MediaId base;
  std::vector<std::string> defaults;
  for (const Field& f : fields) defaults.push_back(f.get(base));
  // Later expectations come from TextOf, so a wrong label or order has to stop the test here.
  ASSERT_EQ(TextOf(fields, defaults), kDefaultText);

  for (std::size_t i = 0; i < fields.size(); ++i) {
    SCOPED_TRACE(fields[i].label);
    for (bool high : {false, true}) {
      MediaId m;
      fields[i].set(m, high);
      std::vector<std::string> texts = defaults;
      texts[i] = high ? fields[i].highText : fields[i].lowText;
      // Reads all fields, not just the one set: for i = 4 and low, width must read -1 and the
      // other nine keep their defaults.
      for (std::size_t j = 0; j < fields.size(); ++j) EXPECT_EQ(fields[j].get(m), texts[j]);
      EXPECT_EQ(m.toString(), TextOf(fields, texts));
    }
  }
}


// The first field that differs decides, whatever every later field holds.
TEST(MediaId, OrderIsFieldByFieldInFieldOrder) {
  const std::vector<Field> fields = Fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    SCOPED_TRACE(fields[i].label);
    MediaId low, high;
    // Earlier fields are made equal in both records, which leaves the decision to field i.
    for (std::size_t j = 0; j < i; ++j) {
      fields[j].set(low, true);
      fields[j].set(high, true);
    }
    fields[i].set(low, false);
    fields[i].set(high, true);
    // Later fields pull the opposite way, so consulting one of them too early would make `low` the
    // greater record.
    for (std::size_t j = i + 1; j < fields.size(); ++j) {
      fields[j].set(low, true);
      fields[j].set(high, false);
    }
    ExpectOrder(low, high, Order::Less);
  }
  MediaId a("n", "t", true, false, 1, 2, 3, "c", 4, 5);
  ExpectOrder(a, MediaId("n", "t", true, false, 1, 2, 3, "c", 4, 5), Order::Equal);
  ExpectOrder(MediaId(), MediaId(), Order::Equal);
}

TEST(MediaId, CopiesAreIndependentAndMovedFromRecordsCanBeReused) {
  MediaId source("n", "t", false, false, 1, 2, 3, "c", 4, 5);
  const MediaId original = source;
  MediaId copy(source);
  copy.setName("other");
  copy.setCycleLength(6);
  EXPECT_EQ(source, original);
  MediaId assigned;
  assigned = source;
  // The reverse direction: a change in the source must not reach the record assigned from it.
  source.setWidth(100);
  EXPECT_EQ(assigned, original);
  MediaId& self = source;
  // The width of 100 must survive, which fails if assignment drops its own data before copying.
  source = self;
  EXPECT_EQ(source.getWidth(), 100);

  MediaId moved = std::move(source);
  EXPECT_EQ(moved.getWidth(), 100);
  MediaId fromEmpty(source);  // copying a moved-from record is supported
  MediaId target;
  target = source;
  target = original;
  EXPECT_EQ(target, original);
  source = std::move(moved);
  EXPECT_EQ(source.getWidth(), 100);
  fromEmpty = source;
  EXPECT_EQ(fromEmpty, source);
}

TEST(MediaId, TextIsWrittenUnescaped) {
  MediaId m;
  // The name imitates a separator and the next field, so the text form cannot be split back into
  // fields reliably.
  m.setName("A; type=B");
  m.setColorName("line\nend");
  EXPECT_EQ(m.toString(),
            "MediaId; name=A; type=B; type=; is_tab=0; is_insert=0; width=0; length=0; weight=0; "
            "color_name=line\nend; punch_count=0; cycle_length=0");
  std::ostringstream out;
  // The trailing bar shows that the operator returns the stream and adds nothing after the text.
  out << m << "|";
  EXPECT_EQ(out.str(), m.toString() + "|");
}

}  // namespace
