// Folding the manager's list answers into per-zone figures, next to a floor
// measured over the same bytes in the same run: one vectorised pass that only
// counts the quote characters. The answers are generated here, in the
// manager's own layout and spacing, deterministically: a listVirtualMachines
// answer of 10,000 and of 100,000 machines (about 1.7 KB each, with NICs,
// tags and details, as a real manager lists them), and the listCapacity and
// listStoragePools answers of a 200-zone cloud; and 20,000 machines each in
// a zone of its own, for the zone lookups.
//
// Each fold benchmark reports bytes/s (of CPU time), "x_floor", its time over
// the floor's time for the same answer, and "x_std_count", its time over a
// pass of std::count (both floors are timed in the same process just before
// the fold runs, in CPU time of the thread). FOLD_WINDOW=<bytes> in the
// environment sets the reader's window. BM_MachineIds measures the set of
// machine ids alone ("ns_per_id", CPU time a sighting).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "tovo/answer.h"
#include "tovo/entries.h"
#include "tovo/testing/peers.h"
#include "tovo/zone_fold.h"

namespace tovo_mg {
namespace {

// splitmix64: deterministic ids without a library generator whose sequence
// may differ between standard libraries.
struct Random {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return Next() % n; }
  std::string Uuid() {
    const uint64_t a = Next(), b = Next();
    char s[37];
    std::snprintf(s, sizeof s,
                  "%08" PRIx64 "-%04" PRIx64 "-4%03" PRIx64 "-%04" PRIx64 "-%012" PRIx64,
                  a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                  uint64_t{0x8000} | ((b >> 48) & 0x3fff), b & uint64_t{0xffffffffffff});
    return s;
  }
};

struct Cloud {
  std::vector<std::string> zone_ids, zone_names;
};

Cloud MakeZones(Random& rnd, int zones) {
  Cloud c;
  for (int i = 0; i < zones; ++i) {
    c.zone_ids.push_back(rnd.Uuid());
    char name[16];
    std::snprintf(name, sizeof name, "zone-%02d", i + 1);
    c.zone_names.push_back(name);
  }
  return c;
}

// The manager's spacing around the list: `{ "Xresponse" : { "count":N
// ,"member" : [  {...},{...} ] } }`.
std::string Wrap(std::string_view key, std::string_view member, size_t count,
                 const std::string& entries) {
  std::string out;
  out.reserve(entries.size() + 128);
  out += "{ \"";
  out += key;
  out += "\" : { \"count\":";
  out += std::to_string(count);
  out += " ,\"";
  out += member;
  out += "\" : [  ";
  out += entries;
  out += " ] } }";
  return out;
}

std::string VirtualMachinesAnswer(int vms, int zones) {
  Random rnd{1};
  const Cloud cloud = MakeZones(rnd, zones);
  static constexpr const char* kStates[] = {"Starting", "Stopping", "Error", "Migrating",
                                            "Destroyed"};
  const std::string offering = rnd.Uuid(), templ = rnd.Uuid(), domain = rnd.Uuid(),
                    osid = rnd.Uuid();
  std::string entries;
  entries.reserve(static_cast<size_t>(vms) * 1800);
  std::vector<char> buf(4096);
  for (int n = 0; n < vms; ++n) {
    const int z = n % zones;
    const int acct = n % 97;
    char account[16];
    std::snprintf(account, sizeof account, "acct-%02d", acct);
    const uint64_t pick = rnd.Below(100);
    const char* state = pick < 70   ? "Running"
                        : pick < 95 ? "Stopped"
                                    : kStates[pick - 95];
    const std::string id = rnd.Uuid();
    const int len = std::snprintf(
        buf.data(), buf.size(),
        "{\"id\":\"%s\",\"name\":\"vm-%06d\",\"displayname\":\"vm-%06d\","
        "\"account\":\"%s\",\"userid\":\"%s\",\"username\":\"%s\","
        "\"domainid\":\"%s\",\"domain\":\"ROOT/%s\","
        "\"created\":\"2024-03-%02dT10:%02d:00+0000\",\"state\":\"%s\","
        "\"haenable\":false,\"zoneid\":\"%s\",\"zonename\":\"%s\","
        "\"hostid\":\"%s\",\"hostname\":\"kvm-%03d\",\"templateid\":\"%s\","
        "\"templatename\":\"ubuntu-22.04-cloudimg\","
        "\"templatedisplaytext\":\"Ubuntu 22.04 LTS cloud image\","
        "\"passwordenabled\":false,\"serviceofferingid\":\"%s\","
        "\"serviceofferingname\":\"m1.medium\",\"cpunumber\":2,"
        "\"cpuspeed\":2000,\"memory\":4096,\"cpuused\":\"%d.%d%%\","
        "\"networkkbsread\":%d,\"networkkbswrite\":%d,\"diskkbsread\":%d,"
        "\"diskkbswrite\":%d,\"memorykbs\":4194304,\"memoryintfreekbs\":%d,"
        "\"memorytargetkbs\":4194304,\"diskioread\":%d,\"diskiowrite\":%d,"
        "\"guestosid\":\"%s\",\"rootdeviceid\":0,\"rootdevicetype\":\"ROOT\","
        "\"securitygroup\":[],\"nic\":[{\"id\":\"%s\",\"networkid\":\"%s\","
        "\"networkname\":\"net-%s\",\"netmask\":\"255.255.255.0\","
        "\"gateway\":\"10.%d.%d.1\",\"ipaddress\":\"10.%d.%d.%d\","
        "\"isolationuri\":\"vlan://%d\",\"broadcasturi\":\"vlan://%d\","
        "\"traffictype\":\"Guest\",\"type\":\"Isolated\",\"isdefault\":true,"
        "\"macaddress\":\"02:00:%02x:%02x:%02x:%02x\",\"secondaryip\":[],"
        "\"extradhcpoption\":[]}],\"hypervisor\":\"KVM\","
        "\"instancename\":\"i-%d-%d-VM\",\"details\":{"
        "\"rootDiskController\":\"virtio\",\"dataDiskController\":\"virtio\","
        "\"Message.ReservedCapacityFreed.Flag\":\"false\"},"
        "\"affinitygroup\":[],\"displayvm\":true,"
        "\"isdynamicallyscalable\":false,\"ostypeid\":\"%s\","
        "\"tags\":[{\"key\":\"owner\",\"value\":\"team-%d\","
        "\"resourcetype\":\"UserVm\",\"resourceid\":\"%s\",\"account\":\"%s\","
        "\"domainid\":\"%s\",\"domain\":\"ROOT/%s\"}],"
        "\"osdisplayname\":\"Ubuntu 22.04 LTS\",\"receivedbytes\":%d,"
        "\"sentbytes\":%d}",
        id.c_str(), n, n, account, domain.c_str(), account, domain.c_str(), account,
        1 + n % 28, n % 60, state, cloud.zone_ids[z].c_str(), cloud.zone_names[z].c_str(),
        offering.c_str(), n % 200, templ.c_str(), offering.c_str(), n % 100, n % 10,
        n * 7 % 100000, n * 11 % 100000, n * 13 % 100000, n * 17 % 100000,
        1048576 + n % 1000, n % 5000, n % 7000, osid.c_str(), templ.c_str(),
        domain.c_str(), account, n % 250, (n / 250) % 250, n % 250, (n / 250) % 250,
        2 + n % 250, 100 + n % 3000, 100 + n % 3000, (n >> 24) & 255, (n >> 16) & 255,
        (n >> 8) & 255, n & 255, acct, n, osid.c_str(), n % 13, id.c_str(), account,
        domain.c_str(), account, n * 7 % 100000, n * 11 % 100000);
    if (n > 0) entries += ',';
    entries.append(buf.data(), static_cast<size_t>(len));
  }
  return Wrap("listvirtualmachinesresponse", "virtualmachine", static_cast<size_t>(vms),
              entries);
}

// `vms` machines, each in a zone of its own, with short entries: the zone
// lookups alone. With `shared_ends` the zone ids are made up to share their
// first and last 8 bytes (differing only in the middle), as a hash over the
// ends alone would meet them; otherwise they are random.
std::string ZonePerMachineAnswer(int vms, bool shared_ends) {
  Random rnd{4};
  std::string entries;
  char buf[256];
  for (int n = 0; n < vms; ++n) {
    char id[40];
    if (shared_ends) {
      std::snprintf(id, sizeof id, "00000000-%018d-00000000", n);
    } else {
      std::snprintf(id, sizeof id, "%s", rnd.Uuid().c_str());
    }
    const int len = std::snprintf(
        buf, sizeof buf, "{\"id\":\"vm-%d\",\"zoneid\":\"%s\",\"state\":\"Running\"}", n,
        id);
    if (n > 0) entries += ',';
    entries.append(buf, static_cast<size_t>(len));
  }
  return Wrap("listvirtualmachinesresponse", "virtualmachine", static_cast<size_t>(vms),
              entries);
}

std::string CapacityAnswer(int zones) {
  Random rnd{2};
  const Cloud cloud = MakeZones(rnd, zones);
  // Each code a stock manager lists per zone, with its total.
  static constexpr std::pair<int, int64_t> kTypes[] = {
      {0, int64_t{512} << 30}, {1, 400000}, {2, int64_t{40} << 40},
      {3, int64_t{100} << 40}, {4, 1000},   {5, 254},
      {6, int64_t{20} << 40},  {7, 500},    {8, 100},
      {9, int64_t{1} << 40},   {19, 16},    {90, 200}};
  std::string entries;
  char buf[512];
  size_t count = 0;
  for (int z = 0; z < zones; ++z) {
    for (const auto& [code, total] : kTypes) {
      const int64_t used =
          total / 10 +
          static_cast<int64_t>(rnd.Below(static_cast<uint64_t>(total - total / 10)));
      const int len = std::snprintf(
          buf, sizeof buf,
          "{\"type\":%d,\"zoneid\":\"%s\",\"zonename\":\"%s\","
          "\"capacityused\":%" PRId64 ",\"capacitytotal\":%" PRId64
          ",\"percentused\":\"%.2f\"}",
          code, cloud.zone_ids[z].c_str(), cloud.zone_names[z].c_str(), used, total,
          100.0 * static_cast<double>(used) / static_cast<double>(total));
      if (count++ > 0) entries += ',';
      entries.append(buf, static_cast<size_t>(len));
    }
  }
  return Wrap("listcapacityresponse", "capacity", count, entries);
}

std::string StoragePoolsAnswer(int zones, int pools) {
  Random rnd{3};
  const Cloud cloud = MakeZones(rnd, zones);
  std::string entries;
  char buf[1024];
  size_t count = 0;
  for (int z = 0; z < zones; ++z) {
    const char* zname = cloud.zone_names[z].c_str();
    for (int p = 0; p < pools; ++p) {
      const bool rbd = p == 0;
      char path[64];
      if (rbd) {
        std::snprintf(path, sizeof path, "rbd-%s", zname);
      } else {
        std::snprintf(path, sizeof path, "/export/%s/%d", zname, p + 1);
      }
      const int len = std::snprintf(
          buf, sizeof buf,
          "{\"id\":\"%s\",\"zoneid\":\"%s\",\"zonename\":\"%s\","
          "\"name\":\"%s-%s-%d\",\"ipaddress\":\"10.10.0.%d\",\"path\":\"%s\","
          "\"type\":\"%s\",\"state\":\"Up\",\"scope\":\"ZONE\","
          "\"hypervisor\":\"KVM\",\"disksizetotal\":10995116277760,"
          "\"disksizeused\":3298534883328}",
          rnd.Uuid().c_str(), cloud.zone_ids[z].c_str(), zname, zname,
          rbd ? "ceph" : "nfs", p + 1, p + 1, path, rbd ? "RBD" : "NetworkFilesystem");
      if (count++ > 0) entries += ',';
      entries.append(buf, static_cast<size_t>(len));
    }
  }
  return Wrap("liststoragepoolsresponse", "storagepool", count, entries);
}

// The floor: one vectorised pass over the bytes counting one byte value.
// Counts in byte-wide lanes over blocks short enough that no lane overflows,
// which the compiler turns into compares and subtractions on whole vectors
// (std::count widens every lane to 64 bits and is several times slower).
size_t CountQuotes(std::string_view bytes) {
  constexpr size_t kLanes = 32;
  constexpr size_t kBlock = kLanes * 255;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t total = 0;
  while (n >= kLanes) {
    const size_t block = std::min(n, kBlock) / kLanes * kLanes;
    unsigned char lanes[kLanes] = {};
    for (size_t i = 0; i < block; i += kLanes) {
      for (size_t j = 0; j < kLanes; ++j) {
        lanes[j] = static_cast<unsigned char>(lanes[j] + (p[i + j] == '"'));
      }
    }
    for (const unsigned char c : lanes) total += c;
    p += block;
    n -= block;
  }
  for (size_t i = 0; i < n; ++i) total += p[i] == '"';
  return total;
}

// CPU seconds of this thread: on a shared machine, time spent waiting for a
// core does not count against either side of a ratio.
double ThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The floor as std::count writes it: vectorised too, but every lane widened
// to 64 bits, several times slower than CountQuotes. Reported beside it.
size_t StdCountQuotes(std::string_view bytes) {
  return static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '"'));
}

// CPU seconds of a floor over `bytes`, the best of a few passes.
template <class Count>
double FloorSeconds(std::string_view bytes, Count count) {
  double best = 1e9;
  for (int i = 0; i < 7; ++i) {
    const double t0 = ThreadSeconds();
    benchmark::DoNotOptimize(count(bytes));
    best = std::min(best, ThreadSeconds() - t0);
  }
  return best;
}

const std::string& Answer(const std::string& which) {
  static std::unordered_map<std::string, std::string> cache;
  auto it = cache.find(which);
  if (it != cache.end()) return it->second;
  std::string a;
  if (which == "vm100k") a = VirtualMachinesAnswer(100'000, 50);
  if (which == "vm10k") a = VirtualMachinesAnswer(10'000, 50);
  if (which == "capacity200") a = CapacityAnswer(200);
  if (which == "pools200") a = StoragePoolsAnswer(200, 2);
  if (which == "zones20k_shared_ends") a = ZonePerMachineAnswer(20'000, true);
  if (which == "zones20k_random") a = ZonePerMachineAnswer(20'000, false);
  return cache.emplace(which, std::move(a)).first->second;
}

template <class Entry, class Map, class Fn>
void RunFold(benchmark::State& state, const std::string& which, Fn fold_one) {
  const std::string& text = Answer(which);
  tovo::AnswerBuffer body = tovo::testing::BufferOf(text);
  tovo::AnswerReader reader;
  if (const char* w = std::getenv("FOLD_WINDOW"))
    tovo::testing::AnswerReaderPeer::SetWindow(reader, std::strtoul(w, nullptr, 10));
  const double floor = FloorSeconds(text, CountQuotes);
  const double std_floor = FloorSeconds(text, StdCountQuotes);
  size_t entries = 0;
  double fold_seconds = 0;
  size_t last_ids = 0;
  for (auto _ : state) {
    const double t0 = ThreadSeconds();
    Map folded;
    // The machine listing makes room for as many ids as the last one held,
    // as the exporter does for a steady cloud.
    if constexpr (std::is_same_v<Map, tovo::MachineRecords>) folded.Reserve(last_ids);
    tovo::EntrySink<Entry> sink = [&folded, &fold_one](const Entry& e) {
      // A capacity fold's status (an unreadable percentage) is the query's
      // to report; the answers here have none.
      static_cast<void>(fold_one(folded, e));
    };
    // The machine listing shows each machine to its records ahead.
    if constexpr (std::is_same_v<Map, tovo::MachineRecords>) {
      sink.ahead = [&folded](const Entry& e) { folded.Expect(e); };
    }
    auto info = reader.Read<Entry>(200, body, sink);
    if (!info.ok()) {
      state.SkipWithError(info.error().text().c_str());
      return;
    }
    entries = info->entries;
    if constexpr (std::is_same_v<Map, tovo::MachineRecords>) last_ids = folded.ids();
    auto records = folded.Take();  // as the query hands them over
    benchmark::DoNotOptimize(records);
    fold_seconds += ThreadSeconds() - t0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["windows"] =
      static_cast<double>(tovo::testing::AnswerReaderPeer::Windows(reader)) /
      static_cast<double>(state.iterations());
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["floor_GBps"] = static_cast<double>(text.size()) / floor / 1e9;
  const double per_fold = fold_seconds / static_cast<double>(state.iterations());
  state.counters["x_floor"] = per_fold / floor;
  state.counters["x_std_count"] = per_fold / std_floor;
}

// The folds are the zone inventory's own (tovo/zone_fold.h).
void BM_FoldVirtualMachines(benchmark::State& state, const char* which) {
  RunFold<tovo::VirtualMachineEntry, tovo::MachineRecords>(
      state, which,
      [](tovo::MachineRecords& records, const tovo::VirtualMachineEntry& vm) {
        records.Fold(vm);
      });
}

// The same fold without the set of machine ids, to show what counting each
// machine once costs.
void BM_FoldVirtualMachinesWithoutIds(benchmark::State& state, const char* which) {
  RunFold<tovo::VirtualMachineEntry, tovo::ZoneRecords<tovo::ZoneResource>>(
      state, which, tovo::FoldMachine);
}

void BM_FoldCapacity(benchmark::State& state, const char* which) {
  RunFold<tovo::CapacityEntry, tovo::ZoneRecords<tovo::ZoneCapacity>>(state, which,
                                                                      tovo::FoldCapacity);
}

void BM_FoldStoragePools(benchmark::State& state, const char* which) {
  RunFold<tovo::StoragePoolEntry, tovo::ZoneRecords<std::string>>(state, which,
                                                                  tovo::FoldPool);
}

// The set of machine ids alone: 100,000 ids in the manager's form, each
// sighted once, in a new set each iteration; `reserved` makes room at once,
// as the exporter does for a cloud the size of its last listing.
// "ns_per_id" is the CPU time of one sighting.
// `fresh` hands the freed memory back to the system between iterations, as
// an idle exporter does between scrapes, so that the table is faulted in
// anew each time.
void BM_MachineIds(benchmark::State& state, bool reserved, bool fresh) {
  static const std::vector<std::string> kIds = [] {
    Random rnd{7};
    std::vector<std::string> v;
    for (int i = 0; i < 100'000; ++i) v.push_back(rnd.Uuid());
    return v;
  }();
  for (auto _ : state) {
    if (fresh) {
      state.PauseTiming();
      malloc_trim(0);
      state.ResumeTiming();
    }
    tovo::MachineIds set;
    if (reserved) set.Reserve(kIds.size());
    // Each id is shown ahead as the machine listing shows it.
    for (size_t i = 0; i < kIds.size(); ++i) {
      if (i + tovo::kEntriesAhead < kIds.size())
        set.Expect(kIds[i + tovo::kEntriesAhead]);
      benchmark::DoNotOptimize(set.Sight(kIds[i]));
    }
  }
  state.counters["ns_per_id"] = benchmark::Counter(
      static_cast<double>(state.iterations() * static_cast<int64_t>(kIds.size())),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Floor(benchmark::State& state, const char* which) {
  const std::string& text = Answer(which);
  for (auto _ : state) benchmark::DoNotOptimize(CountQuotes(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

BENCHMARK_CAPTURE(BM_Floor, vm100k, "vm100k")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FoldVirtualMachines, vm100k, "vm100k")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FoldVirtualMachinesWithoutIds, vm100k, "vm100k")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MachineIds, ids100k, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MachineIds, ids100k_reserved, true, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MachineIds, ids100k_reserved_fresh, true, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Floor, vm10k, "vm10k")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FoldVirtualMachines, vm10k, "vm10k")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Floor, capacity200, "capacity200")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FoldCapacity, capacity200, "capacity200")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Floor, pools200, "pools200")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FoldStoragePools, pools200, "pools200")
    ->Unit(benchmark::kMicrosecond);
// Zone lookups: 20,000 zones whose ids share their ends, and random ones.
BENCHMARK_CAPTURE(BM_FoldVirtualMachines, zones20k_shared_ends, "zones20k_shared_ends")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FoldVirtualMachines, zones20k_random, "zones20k_random")
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovo_mg

BENCHMARK_MAIN();
