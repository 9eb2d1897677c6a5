#include "gravlok/daemon.h"

int main() {
  static const gvk::Layout layout;  // the fixed paths; nothing moves them
  return gvk::run_gravlok(layout);
}
