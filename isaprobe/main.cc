// isaprobe: exit status 0 when every CPU this process may run on executes the
// locked 16-byte compare-and-swap, 1 otherwise. Takes no arguments, prints
// nothing.
#include "isaprobe/probe.h"

int main() {
  isaprobe::ExitOnIllegalInstruction();
  return isaprobe::CheckIntrinsics() ? 0 : 1;
}
