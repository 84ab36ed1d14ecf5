/*
** raisePriority: real-time scheduling when permitted, else a lower nice
** value within RLIMIT_NICE, else nothing.
*/
#include "Priority.h"

#include <sched.h>
#include <sys/resource.h>

namespace usbtoggle {

Priority raisePriority() {
    struct sched_param param = {};
    param.sched_priority = sched_get_priority_max(SCHED_RR);
    if (param.sched_priority > 0 && sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0)
        return Priority::RealTime;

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
