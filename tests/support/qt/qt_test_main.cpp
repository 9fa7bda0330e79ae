// The main of the windows' test programs: GoogleTest inside one QApplication,
// offscreen unless the caller chose a platform.
#include <gtest/gtest.h>

#include <QApplication>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's runtime of the compiler we build with notes the
// thread-local block of each library loaded at run time, and guesses its
// bounds from the 16 bytes before it when the block starts 16 bytes past a
// page boundary. In the sanitizer's own heap those bytes are an allocation's
// header: the leak check at exit then scans a "block" that starts near
// address 0 and crashes in its tracer. The image plugins load libraries with
// thread-local variables, and whether a block lands so depends only on the
// heap's layout (one block in 128 of the smallest size). The noted blocks are
// not scanned otherwise (every other guess gives them no bytes), so the
// runtime is told not to note them; the caller's ASAN_OPTIONS still apply.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
