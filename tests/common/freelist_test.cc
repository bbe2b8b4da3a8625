#include "common/freelist.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/text.h"

namespace quenbar::common {
namespace {

void Clear(std::string& s) noexcept { s.clear(); }
using Text = Recycled<std::string, &Clear>;

TEST(FreeList, NestedUsersGetTheirOwnObjectAndReuseKeepsCapacity) {
  const std::string* outer_obj;
  size_t capacity;
  {
    Text outer;
    outer->assign(1000, 'x');
    outer_obj = &*outer;
    capacity = outer->capacity();
    {
      Text inner;
      EXPECT_NE(&*inner, &*outer);
      EXPECT_TRUE(inner->empty());
    }
    EXPECT_EQ(*outer, std::string(1000, 'x'));  // the inner user changed nothing of it
  }
  Text again;
  EXPECT_EQ(&*again, outer_obj) << "the last object given back is taken first";
  EXPECT_TRUE(again->empty()) << "cleared as it is taken";
  EXPECT_GE(again->capacity(), capacity);
}

TEST(FreeList, SurplusAndOtherThreadsObjectsAreFreed) {
  // An object given back on another thread joins that thread's list, which
  // frees it when the thread ends; far more objects than a list keeps are
  // freed at once. The leak checker of the sanitizer build sees any lost.
  std::string* taken = FreeList<std::string>::Take();
  std::thread([taken] { FreeList<std::string>::Give(taken); }).join();
  std::string* many[64];
  for (auto& p : many) p = FreeList<std::string>::Take();
  for (auto* p : many) FreeList<std::string>::Give(p);
  FreeList<std::string>::Give(nullptr);
}

TEST(Text, SpacesAndTrimming) {
  for (char c : {' ', '\t', '\n', '\r'}) EXPECT_TRUE(IsJSONSpace(c) && IsSpace(c)) << int(c);
  for (char c : {'\v', '\f'}) EXPECT_TRUE(!IsJSONSpace(c) && IsSpace(c)) << int(c);
  for (char c : {'\0', 'a', '\xa0'}) EXPECT_FALSE(IsSpace(c)) << int(c);
  EXPECT_EQ(TrimSpace(" \t\v a b \f\r\n"), "a b");
  EXPECT_EQ(TrimSpace(" \n "), "");
}

}  // namespace
}  // namespace quenbar::common
