// Child process of inheritance_test: opens nothing and sleeps for the
// seconds given (default 30, at most 120), so every handle it holds was
// inherited from the process that started it.
#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  if (seconds < 0 || seconds > 120) seconds = 120;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return 0;
}
