#pragma once
// A vboard --gdb 0 process for one test: started with the options and the image given, its port read from its
// log, ended when the object goes. The log stays readable for a test's failure message.

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

class VboardProcess {
 public:
  explicit VboardProcess(std::vector<std::string> const& options, std::string const& image = FIRMWARE);
  VboardProcess(VboardProcess const&) = delete;
  VboardProcess& operator=(VboardProcess const&) = delete;
  ~VboardProcess();

  uint16_t port() const { return port_; }
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::string logPath_;
  uint16_t port_ = 0;
};
