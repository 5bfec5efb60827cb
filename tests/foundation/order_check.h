// Checks equals, lessThan and all six comparison operators of a record pair, both ways round.
#ifndef VORLU_TESTS_ORDER_CHECK_H
#define VORLU_TESTS_ORDER_CHECK_H

#include <gtest/gtest.h>

// Compares a pair of records as given and then exchanged, mirroring the expected order for the
// second pass, so one call also covers the opposite direction.
enum class Order { Less, Equal, Greater };

template <typename Record>
void ExpectOrder(const Record& a, const Record& b, Order order) {
  for (bool swapped : {false, true}) {
    const Record& x = swapped ? b : a;
    const Record& y = swapped ? a : b;
    Order want = order;
    // Less and Greater trade places with the operands, while Equal holds both ways and stays as it
    // is.
    if (swapped && want != Order::Equal) want = want == Order::Less ? Order::Greater : Order::Less;
    SCOPED_TRACE(swapped ? "swapped" : "in order");
    EXPECT_EQ(x.equals(y), want == Order::Equal);
    EXPECT_EQ(x.lessThan(y), want == Order::Less);
    EXPECT_EQ(x == y, want == Order::Equal);
    EXPECT_EQ(x != y, want != Order::Equal);
    EXPECT_EQ(x < y, want == Order::Less);
    EXPECT_EQ(x > y, want == Order::Greater);
    EXPECT_EQ(x <= y, want != Order::Greater);
    EXPECT_EQ(x >= y, want != Order::Less);
  }
}

#endif
