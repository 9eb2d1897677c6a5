#include "dns-skelk/resolver.h"

int main(int argc, char** argv) {
  static const gvk::Layout layout;  // the fixed paths; nothing moves them
  return gvk::run_dns_skelk(layout, argc, argv);
}
