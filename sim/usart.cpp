/*
 * Simulates a serial port from stored times: it notes when frames start and end, and works out
 * TXE, TC and RXNE from that when a register is accessed. A byte written to DR enters the history
 * with its start time. Incoming bytes queue in input_, from feed or singly from the peer, and move
 * to DR once a frame time has passed. Register reads and writes first bring reception up to now,
 * while a peek changes nothing.
 */
#include "usart.h"

#include <algorithm>
#include <utility>

#include "stm32f4_map.h"

namespace vboard {

namespace {

using namespace stm32f4::usart6::sr;
using namespace stm32f4::usart6::cr1;
namespace brr = stm32f4::usart6::brr;
using stm32f4::usart6::cr2::STOP;

std::vector<RegisterRow> usartRegisters() {
  return {
      {Usart::SR, "SR", kReset, 0, {}, 0x3FF},  // flags: written only to clear them (onWrite)
      {Usart::DR, "DR", 0, 0, {}, 0x1FF},       // the received byte; a write goes to the transmitter
      {Usart::BRR, "BRR", 0, 0xFFFF},          {Usart::CR1, "CR1", 0, 0xBFFF},   {Usart::CR2, "CR2", 0, 0x7F6F},
      {Usart::CR3, "CR3", 0, 0x0FFF},          {Usart::GTPR, "GTPR", 0, 0xFFFF},
  };
}

}  // namespace

Usart::Usart(Services& services) : Peripheral(services, "USART6", kBase, 0x400, usartRegisters()) {}

void Usart::reset() {
  Peripheral::reset();
  clearLine();
  input_.clear();
}

// Unlike reset, keeps the bytes queued in input_, so they can still arrive once the receiver is on
// again.
void Usart::resetLine() {
  Peripheral::reset();
  clearLine();
}

// With the times at zero TXE reads 1 at once; frameSent_ must be false too, or the zero lineFree_
// would raise TC.
void Usart::clearLine() {
  waitingUntil_ = 0;
  lineFree_ = 0;
  frameSent_ = false;
  wasTransmitting_ = false;
  nextStart_ = 0;
  wasReceiving_ = false;
  peerAskedAt_ = 0;
  peerStarved_ = false;
}

bool Usart::transmitting() const { return (word(CR1) & (UE | TE)) == (UE | TE); }

bool Usart::receiving() const { return (word(CR1) & (UE | RE)) == (UE | RE); }

// Length of one whole frame at the present settings, or kNever without a usable baud rate; callers
// test for kNever before adding it to a time.
Picoseconds Usart::frameTime() const {
  uint32_t const divider = word(BRR), cr1 = word(CR1);
  // With OVER8, mantissa 5 and fraction 3 give 5 * 8 + 3 = 43 cycles per bit; without it, BRR as a
  // whole is the count.
  bool const over8 = cr1 & OVER8;
  // PCLK2 cycles per bit; below one oversampling period the receiver cannot sample.
  uint64_t const cycles = over8 ? brr::MANTISSA.Of(divider) * 8 + (brr::FRACTION.Of(divider) & 7) : divider;
  uint32_t const pclk2 = busClock();
  if (cycles < (over8 ? 8u : 16u) || pclk2 == 0) {
    return kNever;
  }
  static constexpr unsigned kStopHalfBits[4] = {2, 1, 4, 3};  // STOP: 1, 0.5, 2, 1.5 bits
  // Counted in half bits to keep 0.5 and 1.5 stop bits whole: a start bit, 8 data bits and 1 stop
  // bit make 2 * 9 + 2 = 20.
  unsigned const halfBits = 2 * (1 + ((cr1 & M) ? 9 : 8)) + kStopHalfBits[STOP.Of(word(CR2))];
  unsigned __int128 const span = static_cast<unsigned __int128>(halfBits) * cycles * seconds(1);
  uint64_t const halfBitsPerSecond = 2ull * pclk2;
  return static_cast<Picoseconds>(span / halfBitsPerSecond);
}

uint32_t Usart::status(Picoseconds now) const {
  uint32_t const stored = word(SR);
  uint32_t sr = stored & ~(TXE | RXNE);
  if (now >= waitingUntil_) {
    sr |= TXE;
  }
  if (frameSent_ && now >= lineFree_) {
    sr |= TC;
  }
  Picoseconds const frame = frameTime();
  // A byte that is due but still in input_ shows as RXNE here, so a peek sees it without moving
  // it.
  bool const arrived = receiving() && !input_.empty() && frame != kNever && now >= nextStart_ + frame;
  if ((stored & RXNE) || arrived) {
    sr |= RXNE;
  }
  return sr;
}

void Usart::askPeer(Picoseconds now) {
  SerialPeer* const peer = services_.serialPeer.get();
  Picoseconds const frame = frameTime();
  if (!peer || !input_.empty() || !receiving() || frame == kNever || now < peerAskedAt_) {
    return;
  }
  std::string const byte = peer->take(1);
  if (byte.empty()) {
    peerStarved_ = true;
    peerAskedAt_ = now + frame;  // a byte seen sooner would not have arrived before then
    return;
  }
  // Without a preceding empty answer nextStart_ stays in the past, and the byte may already have
  // arrived.
  if (std::exchange(peerStarved_, false)) {
    nextStart_ = std::max(nextStart_, now);  // sent as soon as it was there
  }
  input_.push_back(static_cast<uint8_t>(byte[0]));
}

void Usart::receiveUpTo(Picoseconds now) {
  askPeer(now);
  uint32_t& sr = value(*indexOf(SR));
  // An unread byte in DR holds back the next one, so none is overwritten. Past this test input_
  // cannot be empty.
  if ((sr & RXNE) || !(status(now) & RXNE)) {
    return;
  }
  value(*indexOf(DR)) = input_.front();
  input_.pop_front();
  sr |= RXNE;
}

uint32_t Usart::onRead(size_t index) {
  Picoseconds const now = services_.clock.now();
  receiveUpTo(now);
  switch (registerAt(index).offset) {
    case SR:
      return status(now);
    case DR:
      if (uint32_t& sr = value(*indexOf(SR)); sr & RXNE) {
        sr &= ~RXNE;
        nextStart_ = now;  // the other end sends its next byte once this one is taken
      }
      return value(index);
    default:
      return value(index);
  }
}

uint32_t Usart::onPeek(size_t index) const {
  return registerAt(index).offset == SR ? status(services_.clock.now()) : value(index);
}

void Usart::onWrite(size_t index, uint32_t newValue, uint32_t lanes) {
  Picoseconds const now = services_.clock.now();
  // Must precede the store: a byte already due is latched at the old baud rate and receiver
  // setting.
  receiveUpTo(now);
  switch (registerAt(index).offset) {
    case SR: {
      uint32_t& sr = value(index);
      // Flags clear where a written lane holds 0; ones leave them alone.
      uint32_t const cleared = lanes & ~newValue & (RXNE | TC | LBD | CTS);
      if ((cleared & RXNE) && (sr & RXNE)) {
        nextStart_ = now;
      }
      if ((cleared & TC) && now >= lineFree_) {
        frameSent_ = false;  // a frame still on the line sets TC again when it ends
      }
      sr &= ~cleared;
      break;
    }
    case DR:
      if (lanes & 0xFF) {
        transmit(static_cast<uint8_t>(newValue));
      }
      break;
    default:
      store(index, newValue, lanes);
      break;
  }
}

void Usart::transmit(uint8_t byte) {
  Picoseconds const now = services_.clock.now();
  if (!transmitting()) {
    warnOnce("USART6.DR written while the transmitter is off (CR1.UE or TE clear): the byte is not sent");
    return;
  }
  Picoseconds const frame = frameTime();
  if (frame == kNever) {
    warnOnce("USART6.DR written without a baud rate (BRR " + hex32(word(BRR)) + "): the byte is not sent");
    waitingUntil_ = kNever;  // TXE stays 0
    return;
  }
  if (now < waitingUntil_) {
    warnOnce("USART6.DR written while TXE is 0: the byte waiting in DR is replaced");
    services_.history.replaceLastSerial(byte);
    return;
  }
  // With 10 us frames, a write at 0 starts at once; one at 2 us starts at 10, keeps TXE 0 until
  // then and frees the line at 20.
  Picoseconds const start = std::max(now, lineFree_);
  waitingUntil_ = start;
  lineFree_ = start + frame;
  frameSent_ = true;
  value(*indexOf(SR)) &= ~TC;
  services_.history.add(SerialByte{start, byte});
}

void Usart::update() {
  Picoseconds const now = services_.clock.now();
  if (transmitting() && !wasTransmitting_) {
    if (Picoseconds const frame = frameTime(); frame != kNever) {
      lineFree_ = std::max(lineFree_, now) + frame;  // the idle frame that TE sends first
    }
  }
  // Bytes queued while the receiver was off start arriving from now.
  if (receiving() && !wasReceiving_) {
    nextStart_ = now;
  }
  if (services_.serialPeer && ((receiving() && !wasReceiving_) || (transmitting() && !wasTransmitting_))) {
    services_.serialPeer->portEnabled();
  }
  // Updated last, since the tests above compare against the previous state.
  wasTransmitting_ = transmitting();
  wasReceiving_ = receiving();
}

void Usart::feed(std::string const& bytes) {
  if (input_.empty() && !(word(SR) & RXNE)) {
    nextStart_ = std::max(nextStart_, services_.clock.now());
  }
  input_.insert(input_.end(), bytes.begin(), bytes.end());
}

}  // namespace vboard
