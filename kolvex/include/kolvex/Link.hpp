// kolvex::Link: one link of the IEC serial link library for C++ hosts (C++17), over the handle
// API of Kolvex.h. Each method is the export of the same name on this link's own port, with the
// same parameters and results (Kolvex.h is the manual).
//
// Thread safety: distinct objects are independent and may be used on different threads at
// once; one object is used by one thread at a time (a second thread gets KOLVEX_LINK_BUSY).
#ifndef KOLVEX_LINK_HPP
#define KOLVEX_LINK_HPP

#include <Kolvex.h>

#include <cstdint>
#include <new>
#include <utility>

namespace kolvex {

class Link {
  public:
    /// A link with no port open. Throws std::bad_alloc when none can be made.
    Link() : link_(KolvexLink_Create()) {
        if (link_ == nullptr) throw std::bad_alloc();
    }
    /// Closes the port (without the read-out head's sign-off; call CloseCom for that).
    ~Link() { KolvexLink_Destroy(link_); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    Link(Link&& other) noexcept : link_(std::exchange(other.link_, nullptr)) {}
    Link& operator=(Link&& other) noexcept {
        if (this != &other) {
            KolvexLink_Destroy(link_);
            link_ = std::exchange(other.link_, nullptr);
        }
        return *this;
    }

    /// The handle, for the C functions (null after a move).
    KolvexLink* Handle() const noexcept { return link_; }

    /// Replaces the 1100 ms wait for each received byte; 0 restores it.
    std::int32_t SetReplyTimeout(std::int32_t ms) { return KolvexLink_SetReplyTimeout(link_, ms); }
    /// Bounds each reception in total; 0 sets no bound.
    std::int32_t SetReplyLimit(std::int32_t ms) { return KolvexLink_SetReplyLimit(link_, ms); }

    std::int32_t InitCom(const ComPara& para, const char* reserve = nullptr) {
        return KolvexLink_InitCom(link_, &para, reserve);
    }
    std::int32_t CloseCom() { return KolvexLink_CloseCom(link_, 0); }
    std::int32_t GetCommHnd() { return KolvexLink_GetCommHnd(link_); }
    std::int32_t SetKopfOn(std::uint32_t warmupMs) { return KolvexLink_SetKopfOn(link_, warmupMs); }
    std::int32_t SetKopfOff() { return KolvexLink_SetKopfOff(link_); }
    std::int32_t SetStLeitOff() { return KolvexLink_SetStLeitOff(link_); }
    std::int32_t SwitchOpto(std::int32_t mode) { return KolvexLink_SwitchOpto(link_, mode); }
    std::int32_t SendOptoHeader() { return KolvexLink_SendOptoHeader(link_); }
    std::uint32_t delaytime(std::uint32_t ms) { return KolvexLink_delaytime(link_, ms); }

    std::int32_t InitSchicht2(const InitPara& para, const char* reserve = nullptr) {
        return KolvexLink_InitSchicht2(link_, &para, reserve);
    }
    std::int32_t GetDLLVersion() { return KolvexLink_GetDLLVersion(link_); }

    std::int32_t SendData(std::uint32_t ci, const char* sDaten, std::uint32_t lenSDaten,
                          char* eDaten, SlavePara& slave, const char* reserve = nullptr) {
        return KolvexLink_SendData(link_, ci, sDaten, lenSDaten, eDaten, &slave, reserve);
    }
    std::int32_t RequestData(char* eDaten, char* fields) {
        return KolvexLink_RequestData(link_, eDaten, fields);
    }
    std::int32_t Normalize() { return KolvexLink_Normalize(link_, 0); }

    std::int32_t TC176_Direkt(const unsigned char* sDaten, std::uint32_t lenSDaten,
                              unsigned char* eDaten, std::uint32_t& lenEDaten) {
        return KolvexLink_TC176_Direkt(link_, sDaten, lenSDaten, eDaten, &lenEDaten);
    }
    std::int32_t ZVEI_Direkt(const char* sDaten, std::uint32_t lenSDaten, char* eDaten,
                             std::uint32_t& lenEDaten) {
        return KolvexLink_ZVEI_Direkt(link_, sDaten, lenSDaten, eDaten, &lenEDaten);
    }
    std::int32_t Get_Spy(unsigned char* eDaten) { return KolvexLink_Get_Spy(link_, eDaten, 0); }

    void OutputTrace(const char* text) { KolvexLink_OutputTrace(link_, text); }
    std::int32_t Index_Fehlertext(std::uint32_t code, std::int32_t shift) {
        return KolvexLink_Index_Fehlertext(link_, code, shift);
    }
    std::int32_t Asciihex_Bin(const char* hex, unsigned char* out) {
        return KolvexLink_Asciihex_Bin(link_, hex, out);
    }
    void Bin_AsciiHex(const unsigned char* bytes, std::uint32_t count, char* out) {
        KolvexLink_Bin_AsciiHex(link_, bytes, count, out);
    }
    std::int32_t LastErrorText(char* text, std::uint32_t size) {
        return KolvexLink_LastErrorText(link_, text, size);
    }
    /// The bytes the last RequestData received, as they came (KolvexLink_LastReplyBytes).
    std::int32_t LastReplyBytes(unsigned char* bytes, std::uint32_t size, std::uint32_t& length) {
        return KolvexLink_LastReplyBytes(link_, bytes, size, &length);
    }
    /// One read-out into readOut (size bytes), checked and kept whole (KolvexLink_ReadOut).
    std::int32_t ReadOut(const char* request, std::uint32_t requestLength, char* readOut,
                         std::uint32_t size, std::uint32_t& length) {
        return KolvexLink_ReadOut(link_, request, requestLength, readOut, size, &length);
    }

  private:
    KolvexLink* link_;
};

}  // namespace kolvex

#endif  // KOLVEX_LINK_HPP
