#include "host.hpp"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>

#include "services.hpp"

using namespace debugd;
using namespace debugd::test;

namespace {

SessionConfig with_svc(const std::string& svc) {
    SessionConfig c;
    c.lookup = [svc](std::string_view name) { return services::lookup(name, svc); };
    return c;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Ignored from the start of the process, as a daemon started under nohup or
// from a shell's background job has them: before the first child starts.
const bool inherited_ignores = [] {
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);
    return true;
}();

template <class F>
bool eventually(F f) {
    for (int i = 0; i < 2000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

TEST(Services, Lookup) {
    Host host(with_svc("/nonexistent/svc"));
    // name -> what the stream says before it closes; none: refused
    struct Case {
        const char* name;
        std::optional<std::string> output;
    } cases[] = {
        {"shell:echo hi", "hi\n"},
        {"exec:echo hi", "hi\n"},
        {"shell:echo out; echo err >&2", "out\nerr\n"},
        {"exec:", ""},
        {"root:", "debugd is already running as root\n"},
        {"unroot:", "debugd is already running as root\n"},
        {"sync", std::nullopt},
        {"sync:x", std::nullopt},
        {"reboot", std::nullopt},
        {"root", std::nullopt},
        {"shell,raw:ls", std::nullopt}, // options without the shell protocol
        {"exec", std::nullopt},
        {"SHELL:ls", std::nullopt},
        {"", std::nullopt},
    };
    std::uint32_t remote = 100;
    for (auto& c : cases) {
        ++remote;
        if (!c.output) {
            Bytes name = bytes(c.name);
            host.send(cmd::OPEN, remote, 0, name);
            auto m = host.expect(cmd::CLSE);
            EXPECT_EQ(m.second_arg, remote) << c.name;
            continue;
        }
        Stream s(host, c.name, remote);
        EXPECT_EQ(s.read_all(), *c.output) << c.name;
    }
}

TEST(Services, CommandEnvironmentAndInput) {
    // The daemon blocks SIGTERM and SIGINT for its signal thread and ignores
    // SIGPIPE, and may have inherited ignored signals; its children start
    // with none of that.
    ASSERT_TRUE(inherited_ignores);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    Host host(with_svc("svc"));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    {
        Stream s(host, "exec:grep -E '^Sig(Blk|Ign)' /proc/self/status");
        EXPECT_EQ(s.read_all(), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    }
    {
        // What /bin/sh itself was started with.
        Stream s(host, "exec:tr '\\0' '\\n' < /proc/$$/environ | sort; pwd");
        std::string out = s.read_all();
        EXPECT_TRUE(out.starts_with("HOME=")) << out;
        EXPECT_NE(out.find("\nLANG=C.UTF-8\nPATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/"
                           "bin:/sbin:/bin\n"
                           "TERM=xterm-256color\nUSER="),
                  std::string::npos)
            << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '='), 5) << out;
        EXPECT_TRUE(out.ends_with("\n/\n")) << out;
    }
    {
        Stream s(host, "shell:head -n 2");
        s.write("one\n");
        s.write("two\nthree\n");
        EXPECT_EQ(s.read_all(), "one\ntwo\n");
    }
    {
        // The host closing its side is the end of the command's input.
        std::string dir = temp_dir();
        Stream s(host, "exec:cat > " + dir + "/got; touch " + dir + "/done");
        s.write("data");
        s.close();
        EXPECT_TRUE(s.closed());
        EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir + "/done"); }));
        EXPECT_EQ(read_file(dir + "/got"), "data");
    }
}

TEST(Services, CommandDescriptorsAndSession) {
    // Open across exec, as a library might leave one: the child gets only
    // its three.
    Fd stray(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(stray);
    Host host(with_svc("svc"));
    // The shell lists its own descriptors, then says whether it leads a
    // session and process group of its own, and its terminal (none).
    Stream s(host, "exec:ls /proc/$$/fd; read -r pid comm state ppid pgrp sid tty rest < "
                   "/proc/$$/stat; [ $pgrp = $$ ] && [ $sid = $$ ] && echo leader $tty");
    EXPECT_EQ(s.read_all(), "0\n1\n2\nleader 0\n");
}

TEST(Services, ClosedStreamKillsCommand) {
    // One that keeps printing, and one that never prints anything again.
    for (const char* body : {"exec yes", "exec sleep 600"}) {
        Host host(with_svc("svc"));
        std::string dir = temp_dir();
        Stream s(host, "exec:echo $$ > " + dir + "/pid; " + body);
        std::string pid;
        ASSERT_TRUE(eventually([&] { return !(pid = read_file(dir + "/pid")).empty(); }));
        pid.pop_back();
        s.close();
        // Killed and reaped: not even a zombie is left.
        EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + pid); }))
            << body << " " << pid;
    }
}

TEST(Services, InteractiveShell) {
    Host host(with_svc("svc"));
    // Ctrl-C reaches the foreground job: the shell has the terminal as its
    // controlling one.
    for (const char* name : {"shell", "shell:"}) {
        Stream s(host, name);
        // "ready" shows only once the sleeper is the terminal's foreground
        // job (the typed line's echo reads "re''ady").
        s.write("tty; sh -c 'echo re''ady; exec sleep 1000'\n");
        ASSERT_TRUE(s.read_until("/dev/pts/")) << name;
        ASSERT_TRUE(s.read_until("ready")) << name;
        s.write("\x03");
        s.write("echo $((6*7))x; exit\n");
        std::string out = s.read_all();
        EXPECT_NE(out.find("42x"), std::string::npos) << out;
    }
}

TEST(Services, Reboot) {
    std::string dir = temp_dir();
    std::string svc = dir + "/svc";
    std::ofstream(svc) << "#!/bin/sh\necho \"$*\" >> " << dir << "/log\n";
    ::chmod(svc.c_str(), 0755);
    Host host(with_svc(svc));
    // argument -> the action word
    std::pair<const char*, const char*> cases[] = {
        {"reboot:", "reboot"}, {"reboot:bootloader", "bootloader"}, {"reboot:recovery", "reboot"}};
    std::string expected;
    for (auto [name, action] : cases) {
        Stream s(host, name);
        EXPECT_EQ(s.read_all(), "");
        // The host hears CLSE before anything runs.
        EXPECT_EQ(read_file(dir + "/log"), expected);
        expected += std::string(action) + "\n";
        EXPECT_TRUE(eventually([&] { return read_file(dir + "/log") == expected; })) << name;
    }
}

TEST(Services, ShellRequest) {
    using R = services::ShellRequest;
    // name -> the request; none: refused
    std::pair<const char*, std::optional<R>> cases[] = {
        {"shell,v2,raw:ls -l", R{false, "", "ls -l"}},
        {"shell,v2,pty:", R{true, "", ""}},
        {"shell,v2,TERM=xterm-256color,pty:", R{true, "xterm-256color", ""}},
        {"shell,pty,v2,TERM=dumb:top", R{true, "dumb", "top"}}, // any order
        {"shell,v2:ls", R{false, "", "ls"}},                    // no choice: pipes for a command
        {"shell,v2:", R{true, "", ""}},                         // and a terminal for a shell
        {"shell,v2,raw:a:b", R{false, "", "a:b"}},
        {"shell,v2,later-option,raw:ls", R{false, "", "ls"}},
        {"shell,raw:ls", std::nullopt},
        {"shell,v2", std::nullopt},
        {"shell:ls", std::nullopt},
    };
    for (auto& [name, want] : cases) EXPECT_EQ(services::shell_request(name), want) << name;
}
