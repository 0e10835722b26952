#pragma once
// USART6 (0x40011400 on APB2), an asynchronous serial port whose line is the board's serial output
// and input.
//
// Modelled: SR, DR, BRR, CR1, CR2, CR3 and GTPR with their reset values (SR 0x00C0: TXE and TC; the
// others 0; DR reads 0 until a byte is received). A frame is a start bit, 8 or 9 data bits (CR1.M)
// and 0.5, 1, 1.5 or 2 stop bits (CR2.STOP); a bit lasts BRR cycles of PCLK2 (16-times oversampling;
// with OVER8 8 * mantissa + fraction cycles); a divider below one oversampling period gives no baud
// rate, and a byte written then is not sent (warning; TXE stays 0).
// - Transmit: setting TE (with UE) sends one idle frame first. A byte written to DR waits in the data
//   register (TXE 0) until the line is free, then takes its frame; TC goes to 1 when the last frame
//   ends with nothing waiting, and a write of DR or of 0 into TC clears it. Each byte is recorded with
//   the time its start bit begins. A write to DR while TXE is 0 replaces the waiting byte, and one
//   while UE or TE is clear is not sent (warnings).
// - Receive: bytes fed to the board, and those of the peer at the other end of the line
//   (Services::serialPeer), arrive on the line while UE and RE are set. The other end sends as if
//   the receiver's RTS held it back: a byte starts once the one before has been read from DR (or at
//   once, when the line was idle), so none is lost. The peer is asked for one byte at a time, when
//   the line is free for it; one that has none is asked again a frame later, and its next byte starts
//   when it is seen. RXNE goes to 1 at the end of the byte's frame; reading DR or writing 0 into RXNE
//   clears it.
// - The clock-enable bit RCC.APB2ENR.USART6EN gates the block (off: reads 0, writes ignored) and its
//   reset bit RCC.APB2RSTR.USART6RST returns it to its reset values; input not yet received stays
//   queued.
// Left out: interrupts (the enable bits are stored only), DMA, parity generation and checking, the
// error flags (PE, FE, NF, ORE: the flow-controlled input never overruns), IDLE and LIN break
// detection, synchronous, smartcard, IrDA and half-duplex modes, hardware flow control pins, mute
// mode and SBK, a ninth data bit in the record. A transmitted frame's length is fixed when it
// starts; a received one's follows BRR and PCLK2 as they are at the firmware's next access.

#include <deque>
#include <limits>
#include <string>

#include "peripheral.h"
#include "stm32f4_map.h"

namespace vboard {

class Usart : public Peripheral {
 public:
  static constexpr uint32_t kBase = stm32f4::usart6::kBase;
  // Offsets of the registers in the block.
  enum Offset : uint32_t {
    SR = stm32f4::usart6::SR - kBase,
    DR = stm32f4::usart6::DR - kBase,
    BRR = stm32f4::usart6::BRR - kBase,
    CR1 = stm32f4::usart6::CR1 - kBase,
    CR2 = stm32f4::usart6::CR2 - kBase,
    CR3 = stm32f4::usart6::CR3 - kBase,
    GTPR = stm32f4::usart6::GTPR - kBase
  };
  explicit Usart(Services& services);

  void reset() override;
  // Input not yet received stays queued.
  void resetLine() override;
  // Bytes the other end of the line sends, after any it has not sent yet.
  void feed(std::string const& bytes);

 protected:
  uint32_t onRead(size_t index) override;
  uint32_t onPeek(size_t index) const override;
  void onWrite(size_t index, uint32_t value, uint32_t lanes) override;
  void update() override;
  SavedState saveOwn() const override {
    return saveFields(waitingUntil_, lineFree_, frameSent_, wasTransmitting_, input_, nextStart_, wasReceiving_,
                      peerAskedAt_, peerStarved_);
  }
  void restoreOwn(SavedState const& saved) override {
    restoreFields(saved, waitingUntil_, lineFree_, frameSent_, wasTransmitting_, input_, nextStart_, wasReceiving_,
                  peerAskedAt_, peerStarved_);
  }

 private:
  static constexpr Picoseconds kNever = std::numeric_limits<Picoseconds>::max();

  uint32_t word(uint32_t offset) const { return value(*indexOf(offset)); }
  // One frame at the current settings; kNever without a baud rate.
  Picoseconds frameTime() const;
  bool transmitting() const;
  bool receiving() const;
  // The status register at `now`, from the line's state.
  uint32_t status(Picoseconds now) const;
  // Takes the peer's next byte onto the line when the line is free for one.
  void askPeer(Picoseconds now);
  // Takes a received byte into DR once its frame has ended.
  void receiveUpTo(Picoseconds now);
  void transmit(uint8_t byte);
  void clearLine();

  // Transmitter: the start of the byte written last (it waits in DR until then) and the end of the
  // line's last frame.
  Picoseconds waitingUntil_ = 0;
  Picoseconds lineFree_ = 0;
  bool frameSent_ = false;  // a data frame was queued since TC was last cleared
  bool wasTransmitting_ = false;
  // Receiver: the bytes still to come and the start of the next one's frame.
  std::deque<uint8_t> input_;
  Picoseconds nextStart_ = 0;
  bool wasReceiving_ = false;
  // When the peer is asked again after it had nothing, and whether it had nothing.
  Picoseconds peerAskedAt_ = 0;
  bool peerStarved_ = false;
};

}  // namespace vboard
