// SPDX-License-Identifier: BSD-2-Clause
// Copyright (c) 2026 the gravlok developers
#include "firewall/hold_command.h"

#include <fcntl.h>
#include <libnftnl/chain.h>
#include <libnftnl/object.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netlink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>

#include "common/unique_fd.h"
#include "firewall/command_support.h"
#include "firewall/hold_ruleset.h"
#include "firewall/netfilter_socket.h"
#include "firewall/nftnl_owned.h"
#include "firewall/ruleset.h"
#include "gravlok/port_policy.h"

namespace gvk::firewall {

namespace {

constexpr const char* kProgram = "HoldFW";

// The whole input, or none when it cannot be read or is too long to be a policy.
bool read_all(const char* program, const char* what, int fd, std::string& text) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "%s: cannot read %s: %s\n", program, what, std::strerror(errno));
      return false;
    }
    text.append(chunk, static_cast<size_t>(n));
    if (text.size() > kMaxPolicyBytes) {
      std::fprintf(stderr, "%s: %s is longer than %zu bytes\n", program, what, kMaxPolicyBytes);
      return false;
    }
  }
}

int commit(const HoldTransaction& transaction) {
  NetfilterSocket socket;
  return socket.commit({reinterpret_cast<const uint8_t*>(transaction.bytes.data()), transaction.bytes.size()},
                       transaction.acknowledged_messages);
}

// In place first, which keeps the hooks and the held sources; a table the
// kernel will not change in place (another shape) is made anew. Either way
// one transaction, whole or not at all.
int load(const char* program, const PortPolicy& policy) {
  return guarded(program, [&] {
    const HoldTables tables = compile_hold(policy);
    int error = commit(hold_transaction(tables, HoldLoad::in_place));
    if (error != 0 && tables.hold) error = commit(hold_transaction(tables, HoldLoad::anew));
    return error != 0 ? refused(program, error) : kDone;
  });
}

// The policy replaces the kept one whole (a file beside it, renamed over it),
// or the kept one goes with "hold off". The hold is in place either way; a
// failure only costs RestoreFW its copy, and is told.
// The text replaces the file whole (a file beside it, renamed over it), in a
// folder of root's made if missing. False, and told, when it cannot.
bool replace_file(const std::string& path, const std::string& text) {
  const std::string folder = path.substr(0, path.rfind('/'));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "%s: cannot make %s: %s\n", kProgram, folder.c_str(), std::strerror(errno));
    return false;
  }
  const std::string fresh = path + ".new";
  const UniqueFd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  bool written = static_cast<bool>(fd);
  for (size_t done = 0; written && done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  if (!written || ::fsync(fd.get()) != 0 || ::rename(fresh.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", kProgram, path.c_str(), std::strerror(errno));
    ::unlink(fresh.c_str());
    return false;
  }
  return true;
}

// The policy loaded is kept, or with "hold off" the kept one goes. The hold
// is in place either way; a failure only costs RestoreFW its copy, and is told.
void keep(const std::string& path, const PortPolicy& policy, const std::string& text) {
  if (policy.kernel_hold) {
    replace_file(path, text);
  } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    std::fprintf(stderr, "%s: cannot remove %s: %s\n", kProgram, path.c_str(), std::strerror(errno));
  }
}

int report(const std::string& path) {
  return guarded(kProgram, [&] {
    NetfilterSocket socket;
    std::map<std::string, uint64_t> counts;
    const Object filter(checked(nftnl_obj_alloc()));
    nftnl_obj_set_str(filter.get(), NFTNL_OBJ_TABLE, kHoldTableName);
    int error = socket.ask(request(NFT_MSG_GETOBJ, NFPROTO_INET, NLM_F_DUMP,
                                   [&](nlmsghdr* m) { nftnl_obj_nlmsg_build_payload(m, filter.get()); }),
                           [&](const nlmsghdr& m) {
                             const Object o(checked(nftnl_obj_alloc()));
                             if (nftnl_obj_nlmsg_parse(&m, o.get()) < 0) return;
                             if (text_of(nftnl_obj_get_str(o.get(), NFTNL_OBJ_TABLE)) != kHoldTableName) return;
                             counts[text_of(nftnl_obj_get_str(o.get(), NFTNL_OBJ_NAME))] =
                                 nftnl_obj_get_u64(o.get(), NFTNL_OBJ_CTR_PKTS);
                           });
    if (error == 0 && counts.count("holds") == 0) error = ENOENT;
    if (error != 0) return refused(kProgram, error);

    // Each source held lately with how long ago: "seen ADDRESS AGE", and
    // "seen6" for IPv6 sources, from a half of the table only IPv6 loads make.
    std::string seen;
    const auto dump = [&](const char* name, const char* keyword, uint32_t key_length) {
      const Set set(checked(nftnl_set_alloc()));
      nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, kHoldTableName);
      nftnl_set_set_str(set.get(), NFTNL_SET_NAME, name);
      return socket.ask(request(NFT_MSG_GETSETELEM, NFPROTO_INET, NLM_F_DUMP,
                                [&](nlmsghdr* m) { nftnl_set_elems_nlmsg_build_payload(m, set.get()); }),
                        [&](const nlmsghdr& m) {
                          for_each_element(m, [&](nftnl_set_elem* e) {
                            uint32_t length = 0;
                            const auto* key =
                                static_cast<const uint8_t*>(nftnl_set_elem_get(e, NFTNL_SET_ELEM_KEY, &length));
                            if (key == nullptr || length != key_length) return;
                            const uint64_t timeout = nftnl_set_elem_is_set(e, NFTNL_SET_ELEM_TIMEOUT)
                                                         ? nftnl_set_elem_get_u64(e, NFTNL_SET_ELEM_TIMEOUT)
                                                         : kSeenTimeoutMs;
                            const uint64_t left = nftnl_set_elem_is_set(e, NFTNL_SET_ELEM_EXPIRATION)
                                                      ? nftnl_set_elem_get_u64(e, NFTNL_SET_ELEM_EXPIRATION)
                                                      : timeout;
                            const std::string address =
                                key_length == 4 ? Ipv4Address::from_network_bytes(key).text().c_str()
                                                : Ipv6Address::from_network_bytes(key).text().c_str();
                            seen.append(keyword).append(" ").append(address).append(" ");
                            seen.append(std::to_string(timeout > left ? timeout - left : 0)).append("\n");
                          });
                        });
    };
    // A table of an earlier shape has no seen set, one without IPv6 no seen6:
    // its holds are counted all the same.
    for (const auto& [name, keyword, key_length] :
         {std::tuple{"seen", "seen", 4u}, std::tuple{"seen6", "seen6", 16u}}) {
      error = dump(name, keyword, key_length);
      if (error != 0 && error != ENOENT) return refused(kProgram, error);
    }
    const std::string text = "holds " + std::to_string(counts["holds"]) + "\ndrops " +
                             std::to_string(counts["held_drops"]) + "\n" + seen;
    std::fputs(text.c_str(), stdout);
    return replace_file(path, text) && std::fflush(stdout) == 0 ? kDone : kFailed;
  });
}

}  // namespace

int hold_fw(int argc, const char* const* argv, int input_fd, const Layout& layout) {
  if (argc == 2 && std::strcmp(argv[1], "--report") == 0) return report(layout.hold_report);
  if (argc != 1) return usage("HoldFW < policy | HoldFW --report");
  std::string text;
  if (!read_all(kProgram, "the policy", input_fd, text)) return kUsage;
  std::string why;
  const std::optional<PortPolicy> policy = PortPolicy::parse(text, &why);
  if (!policy) {
    std::fprintf(stderr, "%s: refused policy: %s\n", kProgram, why.c_str());
    return kUsage;
  }
  if (policy->kernel_hold && !policy->hold_refusal().empty()) {
    std::fprintf(stderr, "%s: refused policy: %s\n", kProgram, policy->hold_refusal().c_str());
    return kUsage;
  }
  const int status = load(kProgram, *policy);
  if (status == kDone) keep(layout.hold_policy, *policy, text);
  return status;
}

namespace {

// Whether the hold's table is as a load makes it: there, not dormant, with
// its two hooked chains at their priorities and its counter of holds. A
// table of the name that lacks them holds nobody.
int read_hold_shape(bool& whole) {
  NetfilterSocket socket;
  bool table = false, dormant = false, prerouting = false, input = false, holds = false;
  int error = socket.ask(request(NFT_MSG_GETTABLE, NFPROTO_INET, NLM_F_DUMP, [](nlmsghdr*) {}),
                         [&](const nlmsghdr& m) {
                           const Table t(checked(nftnl_table_alloc()));
                           if (nftnl_table_nlmsg_parse(&m, t.get()) < 0) return;
                           if (text_of(nftnl_table_get_str(t.get(), NFTNL_TABLE_NAME)) != kHoldTableName) return;
                           table = true;
                           dormant = (nftnl_table_get_u32(t.get(), NFTNL_TABLE_FLAGS) & NFT_TABLE_F_DORMANT) != 0;
                         });
  if (error == 0 && table) {
    const Chain filter(checked(nftnl_chain_alloc()));
    nftnl_chain_set_str(filter.get(), NFTNL_CHAIN_TABLE, kHoldTableName);
    error = socket.ask(request(NFT_MSG_GETCHAIN, NFPROTO_INET, NLM_F_DUMP,
                               [&](nlmsghdr* m) { nftnl_chain_nlmsg_build_payload(m, filter.get()); }),
                       [&](const nlmsghdr& m) {
                         const Chain c(checked(nftnl_chain_alloc()));
                         if (nftnl_chain_nlmsg_parse(&m, c.get()) < 0) return;
                         if (text_of(nftnl_chain_get_str(c.get(), NFTNL_CHAIN_TABLE)) != kHoldTableName) return;
                         if (!nftnl_chain_is_set(c.get(), NFTNL_CHAIN_HOOKNUM)) return;
                         const std::string name = text_of(nftnl_chain_get_str(c.get(), NFTNL_CHAIN_NAME));
                         const uint32_t hook = nftnl_chain_get_u32(c.get(), NFTNL_CHAIN_HOOKNUM);
                         const int32_t priority = nftnl_chain_get_s32(c.get(), NFTNL_CHAIN_PRIO);
                         if (name == "prerouting" && hook == NF_INET_PRE_ROUTING && priority == kHoldPreroutingPriority)
                           prerouting = true;
                         if (name == "input" && hook == NF_INET_LOCAL_IN && priority == kHoldInputPriority) input = true;
                       });
  }
  if (error == 0 && table) {
    const Object filter(checked(nftnl_obj_alloc()));
    nftnl_obj_set_str(filter.get(), NFTNL_OBJ_TABLE, kHoldTableName);
    error = socket.ask(request(NFT_MSG_GETOBJ, NFPROTO_INET, NLM_F_DUMP,
                               [&](nlmsghdr* m) { nftnl_obj_nlmsg_build_payload(m, filter.get()); }),
                       [&](const nlmsghdr& m) {
                         const Object o(checked(nftnl_obj_alloc()));
                         if (nftnl_obj_nlmsg_parse(&m, o.get()) < 0) return;
                         if (text_of(nftnl_obj_get_str(o.get(), NFTNL_OBJ_TABLE)) != kHoldTableName) return;
                         if (text_of(nftnl_obj_get_str(o.get(), NFTNL_OBJ_NAME)) == "holds") holds = true;
                       });
  }
  if (error == ENOENT) error = 0;  // no table of that name: not whole
  whole = table && !dormant && prerouting && input && holds;
  return error;
}

// The kept policy, read and parsed; false (and told) when it cannot be.
bool read_kept_policy(const char* program, const std::string& policy_path, const UniqueFd& fd,
                      std::optional<PortPolicy>& policy) {
  std::string text;
  if (!read_all(program, policy_path.c_str(), fd.get(), text)) return false;
  std::string why;
  policy = PortPolicy::parse(text, &why);
  if (!policy) {
    std::fprintf(stderr, "%s: the kernel hold's policy %s is refused: %s\n", program, policy_path.c_str(), why.c_str());
    return false;
  }
  return true;
}

}  // namespace

int check_hold(const char* program, const std::string& policy_path) {
  const UniqueFd fd(::open(policy_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return kDone;
    std::fprintf(stderr, "%s: cannot read the kernel hold's policy %s: %s\n", program, policy_path.c_str(),
                 std::strerror(errno));
    return kFailed;
  }
  std::optional<PortPolicy> policy;
  if (!read_kept_policy(program, policy_path, fd, policy)) return kFailed;
  if (!policy->kernel_hold) return kDone;
  bool whole = false;
  const int error = guarded(program, [&] {
    const int e = read_hold_shape(whole);
    return e != 0 ? refused(program, e) : kDone;
  });
  if (error != kDone) return error;
  if (whole) return kDone;
  // Made anew: what stands under the name is not a hold of ours.
  const int loaded = guarded(program, [&] {
    const int e = commit(hold_transaction(compile_hold(*policy), HoldLoad::anew));
    return e != 0 ? refused(program, e) : kDone;
  });
  return loaded == kDone ? kHoldRestored : loaded;
}

int restore_hold(const char* program, const std::string& policy_path) {
  const UniqueFd fd(::open(policy_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return kDone;
    std::fprintf(stderr, "%s: cannot read the kernel hold's policy %s: %s\n", program, policy_path.c_str(),
                 std::strerror(errno));
    return kFailed;
  }
  std::string text;
  if (!read_all(program, policy_path.c_str(), fd.get(), text)) return kFailed;
  std::string why;
  const std::optional<PortPolicy> policy = PortPolicy::parse(text, &why);
  if (!policy) {
    std::fprintf(stderr, "%s: the kernel hold's policy %s is refused: %s\n", program, policy_path.c_str(), why.c_str());
    return kFailed;
  }
  return load(program, *policy);
}

}  // namespace gvk::firewall
