/*
** raisePriority: real-time round-robin scheduling at the highest priority
** RLIMIT_RTPRIO grants (without the limit, as with CAP_SYS_NICE, the cap
** below), else a lower nice value within RLIMIT_NICE, else nothing.
*/
#include "Priority.h"

#include <initializer_list>

#include <sched.h>
#include <sys/resource.h>

namespace usbtoggle {

Priority raisePriority() {
    // A GUI thread needs to answer a plug-in promptly, not to pre-empt the
    // desktop's own real-time threads (audio servers run at 20 and up).
    // First what RLIMIT_RTPRIO grants, then the cap, which only a process
    // with CAP_SYS_NICE gets beyond its limit.
    int granted = 0;
    struct rlimit rt;
    if (getrlimit(RLIMIT_RTPRIO, &rt) == 0)
        granted = rt.rlim_cur == RLIM_INFINITY || rt.rlim_cur >= rlim_t(kMaxRealTimePriority)
                      ? kMaxRealTimePriority
                      : int(rt.rlim_cur);
    for (int priority : {granted, kMaxRealTimePriority}) {
        if (priority < 1) continue;
        struct sched_param param = {};
        param.sched_priority = priority;
        if (sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0) return Priority::RealTime;
    }

    // Without CAP_SYS_NICE the floor is 20 - RLIMIT_NICE.
    int floor = -20;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 40)
        floor = 20 - int(limit.rlim_cur);
    for (int nice = floor < -20 ? -20 : floor; nice < 0; ++nice)
        if (setpriority(PRIO_PROCESS, 0, nice) == 0) return Priority::Raised;
    return Priority::Normal;
}

}  // namespace usbtoggle
