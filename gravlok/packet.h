#pragma once
// One decoded datagram: what the rules judge and the logs show.
#include "common/address.h"

namespace gvk {

struct Packet {
  Ipv4Address source;
  Ipv4Address destination;
  int source_port = 0;       // 0 for ICMP
  int destination_port = 0;  // 0 for ICMP
  int icmp_type = 0;
  int icmp_check_flag = 0;   // 1 for ICMP other than the error reports 3, 4, 11, 12
};

}  // namespace gvk
