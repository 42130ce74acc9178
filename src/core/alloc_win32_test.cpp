// The Windows build's operator new and delete (alloc_win32.cpp): every block holds what was
// asked for, at the size classes' edges too; a freed block serves the thread's next request of
// its class; blocks freed on other threads, or kept by threads that ended, stay sound; and the
// thread's last error survives them.
#include <windows.h>

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr size_t kHeader = 16;  // alloc_win32.cpp's block header

// The sizes around the classes' edges: the 16-byte steps, their end at 1 KiB, the quarter
// steps of each doubling, the largest class (4 MiB with the header) and beyond it.
const size_t kSizes[] = {0,
                         1,
                         15,
                         16,
                         17,
                         33,
                         1007,
                         1008,
                         1009,
                         1024,
                         1025,
                         1279,
                         1280,
                         1281,
                         2032,
                         2033,
                         2048,
                         65520,
                         65521,
                         1 << 20,
                         3 << 20,
                         (3 << 20) + 1,
                         (4 << 20) - 16,
                         (4 << 20) - 15,
                         4 << 20,
                         5 << 20};

struct Block {
  unsigned char* p;
  size_t n;
  unsigned char fill;
};

Block make(size_t n, unsigned char fill) {
  auto* p = static_cast<unsigned char*>(::operator new(n));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % __STDCPP_DEFAULT_NEW_ALIGNMENT__, 0u) << n;
  // The memory behind the header holds the whole request.
  EXPECT_GE(_msize(p - kHeader), n + kHeader) << n;
  std::memset(p, fill, n);
  return {p, n, fill};
}

bool intact(const Block& b) {
  for (size_t i = 0; i < b.n; ++i)
    if (b.p[i] != b.fill) return false;
  return true;
}

TEST(WindowsAllocation, EveryBlockHoldsItsRequestAtTheClassEdges) {
  for (size_t n : kSizes) {
    std::vector<Block> live;
    unsigned char fill = 1;
    for (int i = 0; i < 4; ++i) live.push_back(make(n, fill++));
    // Freed with and without the size, then taken again by requests of the neighbouring sizes,
    // which share or border the class.
    ::operator delete(live[0].p, live[0].n);
    ::operator delete(live[1].p);
    live.erase(live.begin(), live.begin() + 2);
    for (int offset : {-17, -16, -15, -1, 0, 1, 15, 16, 17}) {
      if (offset < 0 && n < size_t(-offset)) continue;
      live.push_back(make(n + size_t(int64_t(offset)), fill++));
    }
    for (const Block& b : live) EXPECT_TRUE(intact(b)) << "request " << b.n << " around " << n;
    for (const Block& b : live) ::operator delete(b.p, b.n);
  }
}

TEST(WindowsAllocation, AFreedBlockIsKeptForTheNextRequestOfItsClass) {
  // What keeps a decode from taking fresh memory (a page fault per page) for every buffer: a
  // smaller request in between does not get the freed block, the next one of its class does.
  for (size_t n : {size_t(1000), size_t(300000), size_t(2) << 20}) {
    void* first = ::operator new(n);
    ::operator delete(first, n);
    void* smaller = ::operator new(n / 2);
    void* again = ::operator new(n);
    EXPECT_NE(smaller, first) << n;
    EXPECT_EQ(again, first) << n;
    ::operator delete(again, n);
    ::operator delete(smaller, n / 2);
  }
}

TEST(WindowsAllocation, BlocksFreedOnOtherThreadsAndByEndedThreadsStaySound) {
  std::vector<Block> made;
  std::thread maker([&] {
    for (int i = 0; i < 2000; ++i) made.push_back(make(size_t(i % 700) * 3, uint8_t(i)));
  });
  maker.join();
  // Freed on a thread that did not make them, which then ends with them in its cache.
  std::thread freer([&] {
    for (const Block& b : made) {
      EXPECT_TRUE(intact(b));
      ::operator delete(b.p, b.n);
    }
  });
  freer.join();
  // Threads that end while they allocate and free, many at once.
  std::vector<std::thread> churn;
  for (int t = 0; t < 8; ++t) {
    churn.emplace_back([t] {
      std::vector<std::vector<int>> keep;
      for (int i = 0; i < 500; ++i) keep.emplace_back(size_t(i * (t + 1)) % 3000, i);
      for (int i = 0; i < 500; i += 2) keep[size_t(i)].clear(), keep[size_t(i)].shrink_to_fit();
    });
  }
  for (auto& t : churn) t.join();
  std::vector<Block> after;
  for (int i = 0; i < 2000; ++i) after.push_back(make(size_t(i % 700) * 3, uint8_t(i + 7)));
  for (const Block& b : after) EXPECT_TRUE(intact(b));
  for (const Block& b : after) ::operator delete(b.p);
}

TEST(WindowsAllocation, TheThreadsLastErrorSurvivesAllocating) {
  // Code that reads GetLastError() after building an error text for the failed call.
  auto check = [] {
    SetLastError(ERROR_ALREADY_EXISTS);
    void* p = ::operator new(100);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    ::operator delete(p, 100);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  };
  check();
  std::thread first(check);  // a thread's first allocation makes its cache
  first.join();
}

}  // namespace
