/*
** UsbToggle answers device notifications at once: at start-up it asks for
** real-time round-robin scheduling for its thread at the highest priority
** RLIMIT_RTPRIO grants, never above kMaxRealTimePriority, and failing that
** for the best nice value it is allowed; without either it runs at normal
** priority. Threads and processes started later do not
** inherit the real-time scheduling.
*/
#ifndef USBTOGGLE_PRIORITY_H
#define USBTOGGLE_PRIORITY_H

namespace usbtoggle {

enum class Priority { RealTime, Raised, Normal };

// The highest real-time priority UsbToggle asks for.
constexpr int kMaxRealTimePriority = 10;

Priority raisePriority();

}  // namespace usbtoggle

#endif  // USBTOGGLE_PRIORITY_H
