/*
 * Tests the tile and IQ index entries: their fixed-size little-endian records, the key order their
 * comparators give to sets and multisets, and their text forms. TolMetadatum is keyed by time and
 * frequency index plus two zoom levels, and IQMetadatum by time and frequency index plus front-end
 * and channel index. Both carry a start, a size, a derived stop byte and a digest.
 */
#include "tolvane/common/collection/tol_metadatum.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tolvane {
namespace {

// The digest bytes are consecutive values from seed, so the first and last record positions can be
// checked: seed and seed + 31.
crypto::Digest digest_of(uint8_t seed) {
  crypto::Digest d;
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(seed + i);
  return d;
}

TEST(MetadatumRecord, RoundTripsEveryMemberLittleEndian) {
  // stopByte is startByte + sizeBytes: 100 + 28 = 128.
  const TolMetadatum m(-3, 7, 1, 2, 100, 28, 5, digest_of(9));
  EXPECT_EQ(m.stopByte, 128u);
  // Each integer takes eight bytes in constructor order, with the start at 32, the size at 40 and
  // the seventh value at 48; the 32-byte digest fills 56 through 87.
  const auto r = metadatum_to_record(m);
  // -3 as a 64-bit two's complement value is 0xfd followed by seven 0xff bytes.
  EXPECT_EQ(r[0], 0xfd);  // -3, low byte first
  EXPECT_EQ(r[7], 0xff);
  EXPECT_EQ(r[8], 7);
  EXPECT_EQ(r[32], 100);
  EXPECT_EQ(r[40], 28);
  EXPECT_EQ(r[48], 5);
  EXPECT_EQ(r[56], 9);
  EXPECT_EQ(r[87], 9 + 31);
  EXPECT_EQ(*TolMetadatum::from_record(r), m);

  const IQMetadatum q(4, 5, 1, 63, 1ull << 40, 7, 2, digest_of(1));
  const auto back = IQMetadatum::from_record(metadatum_to_record(q));
  EXPECT_EQ(*back, q);
  // A start of 2^40 survives, so offsets keep their upper bytes, and the stop byte is 2^40 + 7.
  EXPECT_EQ(back->stopByte, (1ull << 40) + 7);
}

TEST(MetadatumOrder, ZoomLevelsThenTimeThenFrequency) {
  auto e = [](int64_t ti, int64_t fi, int64_t tz, int64_t fz) {
    return std::make_shared<TolMetadatum>(ti, fi, tz, fz);
  };
  // As the pairs below show, time zoom outranks frequency zoom, and time index outranks frequency
  // index; indices compare as signed values.
  TolMetadatumPtrComp less;
  EXPECT_TRUE(less(e(0, 0, 0, 1), e(0, 0, 1, 0)));
  EXPECT_TRUE(less(e(5, 0, 0, 0), e(5, 1, 0, 0)));
  EXPECT_TRUE(less(e(4, 9, 0, 0), e(5, 0, 0, 0)));
  EXPECT_TRUE(less(e(-1, 0, 0, 0), e(0, 0, 0, 0)));  // signed
  const auto a = e(3, 7, 0, 1);
  EXPECT_FALSE(less(a, a));
  // The non-strict form is true for equal keys, where the strict comparator is false.
  EXPECT_TRUE(metadatum_key_less_equal(a, a));
  EXPECT_TRUE(metadatum_key_less_equal(e(3, 6, 0, 1), a));
  EXPECT_FALSE(metadatum_key_less_equal(e(3, 8, 0, 1), a));
  EXPECT_EQ(a->key_string(), "ti(3) fi(7) tz(0) fz(1)");
  const TolMetadatum full(3, 7, 0, 1, 10, 20, 0, {});
  // The full text adds the byte range, with a stop of 10 + 20 = 30.
  EXPECT_EQ(full.to_string(), "ti(3) fi(7) tz(0) fz(1) startBytes(10) sizeBytes(20) stopByte(30)");

  IQMetadatumPtrComp iq_less;
  auto q = [](int64_t ti, int64_t fi, int64_t fes, int64_t ci) {
    return std::make_shared<IQMetadatum>(ti, fi, fes, ci, 0, 0, 0, crypto::Digest{});
  };
  // IQ order puts the front-end index first, then the channel index, both above the time and
  // frequency index.
  EXPECT_TRUE(iq_less(q(9, 9, 0, 0), q(0, 0, 0, 1)));
  EXPECT_TRUE(iq_less(q(9, 9, 0, 5), q(0, 0, 1, 0)));
  EXPECT_EQ(q(3, 7, 0, 1)->key_string(), "ti(3) fi(7) fes(0) ci(1)");
}

TEST(IQMetadatumText, NamesTheDataFileAndSpellsStartByte) {
  const IQMetadatum m(3, 7, 0, 1, 4096, 1000, 2, digest_of(5));
  EXPECT_EQ(m.to_string(),
            "ti(3) fi(7) fes(0) ci(1) file(2) startByte(4096) sizeBytes(1000) stopByte(5096)");
  // A start of 2^64 - 1 prints as unsigned, and with a size of 0 the stop byte equals the start.
  const IQMetadatum negative(-2, 0, 0, 0, 18446744073709551615ull, 0, 0, {});
  EXPECT_EQ(negative.to_string(),
            "ti(-2) fi(0) fes(0) ci(0) file(0) startByte(18446744073709551615) sizeBytes(0) "
            "stopByte(18446744073709551615)");
}

// The search key finds an entry whatever its position and digest, and only by its four keys.
TEST(IQMetadatumSearchKey, FindsTheEntryOfItsKeyInAnIndexSet) {
  // The four-key constructor zeroes position, size, file and digest, so the object can serve as a
  // lookup key.
  const IQMetadatum key(3, 7, 1, 17);
  EXPECT_EQ(key.startByte, 0u);
  EXPECT_EQ(key.sizeBytes, 0u);
  EXPECT_EQ(key.stopByte, 0u);
  EXPECT_EQ(key.file, 0u);
  EXPECT_EQ(key.hash, crypto::Digest{});

  IQMetadatumSet index;
  index.insert(std::make_shared<IQMetadatum>(3, 7, 1, 17, 4096, 1000, 2, digest_of(5)));
  index.insert(std::make_shared<IQMetadatum>(3, 7, 1, 16, 0, 10, 0, digest_of(6)));
  index.insert(std::make_shared<IQMetadatum>(7, 3, 1, 17, 10, 10, 0, digest_of(7)));
  const auto probe = std::make_shared<IQMetadatum>(3, 7, 1, 17);
  // find matches because the comparator looks only at the four keys and ignores the start byte and
  // digest.
  const auto found = index.find(probe);
  ASSERT_NE(found, index.end());
  EXPECT_EQ((*found)->startByte, 4096u);
  IQMetadatumPtrComp less;
  EXPECT_FALSE(less(probe, *found));
  EXPECT_FALSE(less(*found, probe));
  // A different front-end index misses.
  EXPECT_EQ(index.find(std::make_shared<IQMetadatum>(3, 7, 0, 17)), index.end());
}

TEST(MetadatumOrder, SetsKeepTheFirstOfAKeyMultisetsKeepAll) {
  auto first = std::make_shared<TolMetadatum>(1, 1, 0, 0, 0, 10, 0, crypto::Digest{});
  auto second = std::make_shared<TolMetadatum>(1, 1, 0, 0, 10, 10, 0, crypto::Digest{});
  // The two entries have equal keys, so the set keeps the first inserted and drops the second.
  TolMetadatumSet set{first, second};
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ((*set.begin())->startByte, 0u);
  TolMetadatumMultiset multi;
  multi.insert(first);
  multi.insert(second);
  ASSERT_EQ(multi.size(), 2u);
  EXPECT_EQ((*multi.begin())->startByte, 0u);  // insertion order among equals
  EXPECT_EQ((*std::next(multi.begin()))->startByte, 10u);
}

}  // namespace
}  // namespace tolvane
