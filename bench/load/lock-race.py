# gdb script (run by lock-race.sh): forces one interleaving inside the test effect's own JUCE
# while the host unloads it. JuceVST3Component::disconnect takes a MessageManagerLock on the
# host's main thread; the lock's message runs on the plugin's own message thread, which sets
# abortWait and then signals lockedEvent, an event inside the Lock on the main thread's stack.
# Here the message thread is held between the two; the main thread sees abortWait, goes on
# without waiting, leaves disconnect and enters the edit controller's terminate, reusing that
# stack; then the message thread is let go and signals an event that no longer exists.
# Only the threads named are run at each step (scheduler-locking), so the order is forced.
import gdb, os, subprocess

pid = int(os.environ["HOST_PID"])
plugin = os.environ["PLUGIN_SO"]
gdb.execute("set pagination off")
gdb.execute("set confirm off")
gdb.execute("attach %d" % pid)

base = min(int(l.split("-")[0], 16) for l in open("/proc/%d/maps" % pid).read().splitlines() if l.endswith(os.path.basename(plugin)))
symbols = {}
for line in subprocess.run(["nm", "-C", plugin], capture_output=True, text=True).stdout.splitlines():
    parts = line.split(" ", 2)
    if len(parts) == 3 and parts[0]:
        symbols.setdefault(parts[2], int(parts[0], 16) + base)

def names(frame):
    out = []
    while frame is not None:
        out.append(frame.name() or "??")
        frame = frame.older()
    return out

class PostFromDisconnect(gdb.Breakpoint):
    def stop(self):
        return gdb.selected_thread().num == 1 and any("JuceVST3Component::disconnect" in n for n in names(gdb.newest_frame()))

class SignalFromAbort(gdb.Breakpoint):
    def stop(self):
        older = gdb.newest_frame().older()
        return older is not None and "Lock::abort" in (older.name() or "")

b1 = PostFromDisconnect("*%d" % symbols["juce::MessageManager::MessageBase::post()"])
gdb.execute("continue")
b1.enabled = False
print("== main thread posts the lock's message from:", " <- ".join(names(gdb.newest_frame())[:8]))
gdb.execute("set scheduler-locking on")
gdb.execute("finish")

def isPluginMessageThread(thread):
    thread.switch()
    return any("MessageThread::run" in n for n in names(gdb.newest_frame()))
message = [t for t in gdb.selected_inferior().threads() if isPluginMessageThread(t)][0]
message.switch()
b2 = SignalFromAbort("*%d" % symbols["juce::WaitableEvent::signal() const"])
gdb.execute("continue")
event = int(gdb.parse_and_eval("$rdi"))
print("== plugin message thread holds before lockedEvent.signal(), event at 0x%x:" % event, " <- ".join(names(gdb.newest_frame())[:6]))

gdb.execute("thread 1")
print("== main thread rsp now 0x%x" % int(gdb.parse_and_eval("$rsp")))
b3 = gdb.Breakpoint("*%d" % symbols["Steinberg::Vst::ParameterContainer::removeAll()"], temporary=True)
gdb.execute("continue")
rsp = int(gdb.parse_and_eval("$rsp"))
print("== main thread went on without waiting, now at:", " <- ".join(names(gdb.newest_frame())[:8]))
print("== main rsp 0x%x; the event lies %s main's live stack (%d bytes above rsp)" % (rsp, "INSIDE" if event >= rsp else "below", event - rsp))
gdb.execute("x/8gx 0x%x" % event)

message.switch()
b2.enabled = False
gdb.execute("finish")
if not gdb.selected_inferior().pid:
    print("== the host ended while the plugin's message thread signalled the event")
else:
    print("== the message thread signalled; the same words now:")
    gdb.execute("x/8gx 0x%x" % event)
    gdb.execute("set scheduler-locking off")
    gdb.execute("thread 1")
    gdb.execute("continue")
    if gdb.selected_inferior().pid:
        print("== main thread stopped at:")
        gdb.execute("bt 8")
        gdb.execute("kill")
