#line 2 "src/main.cpp"
// The directive above (on line 1, so that every line keeps its number) names
// this file by its path in the source tree.  GCC writes the path of a file
// holding an asm statement, unescaped, into a line marker in the assembly:
// a `"` in the source folder's path would end the marker's string early.

// Reads one token, echoes it and runs the gate.  When the gate passes, the
// verdict arrives as a thrown int with the unwinder's judgement in r12.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>

extern "C" void check_answer(const char* answer);

int main() {
  char answer[1024];
  std::memset(answer, 0, sizeof answer);
  std::scanf("%100s", answer);
  std::cout << answer << std::endl;
  try {
    check_answer(answer);
  } catch (int code) {
    // Read r12 before anything but __cxa_begin_catch (which preserves it)
    // can change it: it holds the verdict rule's sum, zero for the answer.
    std::uint64_t verdict;
    asm volatile("mov %%r12, %0" : "=m"(verdict));
    if (verdict == 0) std::cout << "yes " << std::endl;
    std::cout << code;
  }
  return 0;
}
