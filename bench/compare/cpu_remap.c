// Preloaded into a benchmark that pins its processes to CPUs counted from 0 (proxy_bench,
// frontend_bench and the taskset they run): every CPU set it asks for is moved through the
// map in TAVRIN_CPU_MAP, "t0,t1,t2,...", CPU i going to ti (a CPU past the list's end stays).
// So a run can keep its sides on the CPUs set aside for benchmarks without changing the program.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sched.h>
#include <stdlib.h>

typedef int (*SetAffinity)(pid_t, size_t, const cpu_set_t*);

static void remap(size_t size, const cpu_set_t* in, cpu_set_t* out) {
  const char* map = getenv("TAVRIN_CPU_MAP");
  CPU_ZERO_S(size, out);
  int target[CPU_SETSIZE];
  int mapped = 0;
  while (map && *map && mapped < CPU_SETSIZE) {
    char* end;
    target[mapped++] = (int)strtol(map, &end, 10);
    map = *end == ',' ? end + 1 : end + (*end != 0);
  }
  for (int cpu = 0; cpu < (int)(size * 8) && cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET_S(cpu, size, in)) CPU_SET_S(cpu < mapped ? target[cpu] : cpu, size, out);
  }
}

int sched_setaffinity(pid_t pid, size_t size, const cpu_set_t* set) {
  static SetAffinity real;
  if (!real) real = (SetAffinity)dlsym(RTLD_NEXT, "sched_setaffinity");
  cpu_set_t moved;
  if (size > sizeof moved) size = sizeof moved;
  remap(size, set, &moved);
  return real(pid, size, &moved);
}
