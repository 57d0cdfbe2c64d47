// PID 1 of the arm64 virtual machine (arm64_vm_test.sh): starts /greeter on its own and then under
// /without_io_uring, each time asks GET /arm64 over loopback, reads which kind of event descriptor
// it serves with, ends it with SIGTERM, and prints one line per run on the console; then powers
// the machine off. Built statically for aarch64; it is the whole initramfs with those two files.
#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

void pause_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

bool loopback_up() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

// The raw answer to GET /arm64, or "" while nothing listens.
std::string get_arm64() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return "";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(80);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char request[] = "GET /arm64 HTTP/1.0\r\n\r\n";
    if (write(s, request, sizeof request - 1) == static_cast<ssize_t>(sizeof request - 1)) {
      timeval limit{5, 0};
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char buf[4096];
      for (ssize_t n; (n = read(s, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(s);
  return answer;
}

// The kinds of anonymous descriptors the process holds: [eventpoll], [io_uring], ...
std::string descriptor_kinds(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd", kinds;
  DIR* d = opendir(dir.c_str());
  if (!d) return "?";
  while (dirent* e = readdir(d)) {
    char target[256];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::strncmp(target, "anon_inode:", 11) != 0) continue;
    std::string kind = target + 11;
    if (kinds.find(kind) == std::string::npos) kinds += (kinds.empty() ? "" : ",") + kind;
  }
  closedir(d);
  return kinds;
}

void run(const char* name, char* const argv[]) {
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv);
    std::perror("exec");
    _exit(127);
  }
  std::string answer;
  for (int i = 0; i < 400 && answer.empty(); ++i) {
    answer = get_arm64();
    if (answer.empty()) pause_ms(25);
  }
  std::string kinds = descriptor_kinds(pid);
  std::string body = answer.substr(answer.find("\r\n\r\n") == std::string::npos ? answer.size()
                                                                                : answer.find("\r\n\r\n") + 4);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  std::printf("greeter-vm: %s: status-line=%s body=%s fds=%s exit=%d\n", name,
              answer.substr(0, answer.find("\r\n")).c_str(), body.c_str(), kinds.c_str(), code);
  std::fflush(stdout);
}

}  // namespace

int main() {
  // The initramfs has no device nodes: the console comes from devtmpfs.
  mkdir("/dev", 0755);
  if (mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr) == 0) {
    int console = open("/dev/console", O_RDWR);
    for (int fd = 0; console >= 0 && fd < 3; ++fd) dup2(console, fd);
    if (console > 2) close(console);
  }
  mkdir("/proc", 0555);
  if (mount("proc", "/proc", "proc", 0, nullptr) != 0 || !loopback_up()) {
    std::printf("greeter-vm: set-up failed: %s\n", std::strerror(errno));
  } else {
    char greeter[] = "/greeter", wrapper[] = "/without_io_uring";
    char* plain[] = {greeter, nullptr};
    char* refused[] = {wrapper, greeter, nullptr};
    run("plain", plain);
    run("refused", refused);
  }
  std::printf("greeter-vm: done\n");
  std::fflush(stdout);
  sync();
  reboot(RB_POWER_OFF);
  return 0;
}
