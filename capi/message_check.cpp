/*
 * Two checks a received message must pass before anything reads libcapi20's decoded record. The
 * first asks whether the decoder knows the command and subcommand pair at all. The second asks
 * whether every struct pointer it set lies in the received bytes together with its whole length.
 * Both work only on their arguments.
 */
#include "capi/message_check.h"

#include "capi/wire.h"

namespace capi {

bool Decodable(uint8_t command, uint8_t subcommand) {
    switch (command) {
        case CAPI_CONNECT:
        case CAPI_DISCONNECT:
        case CAPI_INFO:
        case CAPI_FACILITY:
        case CAPI_CONNECT_B3:
        case CAPI_DISCONNECT_B3:
        case CAPI_DATA_B3:
        case CAPI_RESET_B3:
        case CAPI_MANUFACTURER:
            return true;
        case CAPI_ALERT:
        case CAPI_LISTEN:
        case CAPI_SELECT_B_PROTOCOL:
            // For these commands only the confirmation is accepted, so an indication or response
            // with the same command returns false.
            return subcommand == CAPI_CONF;
        case CAPI_CONNECT_ACTIVE:
        case CAPI_CONNECT_B3_ACTIVE:
        case CAPI_CONNECT_B3_T90_ACTIVE:
            // These are accepted only as indications.
            return subcommand == CAPI_IND;
        default:
            return false;
    }
}

bool StructsInside(const _cmsg& m, const unsigned char* message, size_t length) {
    const unsigned char* begin = message;
    const unsigned char* end = begin + length;
    const _cstruct structs[] = {m.B1configuration,
                                m.B2configuration,
                                m.B3configuration,
                                m.BC,
                                m.BChannelinformation,
                                m.CalledPartyNumber,
                                m.CalledPartySubaddress,
                                m.CallingPartyNumber,
                                m.CallingPartySubaddress,
                                m.ConnectedNumber,
                                m.ConnectedSubaddress,
                                m.FacilityConfirmationParameter,
                                m.Facilitydataarray,
                                m.FacilityIndicationParameter,
                                m.FacilityRequestParameter,
                                m.FacilityResponseParameters,
                                m.Globalconfiguration,
                                m.HLC,
                                m.InfoElement,
                                m.Keypadfacility,
                                m.LLC,
                                m.ManuData,
                                m.NCPI,
                                m.Useruserdata,
                                m.SendingComplete};
    // A null pointer is a struct the decoder did not set and needs no check.
    for (const _cstruct s : structs) {
        if (s == nullptr) continue;
        // A pointer before the start or at or past the end means the decoder read outside the
        // buffer.
        if (s < begin || s >= end) return false;
        // Before StructSize may read a length, the length byte must be there, or three bytes when
        // it is 0xFF and the long form follows. With one byte left and that byte 0xFF, the check
        // fails before any length is read. Then the whole size must fit in what remains.
        if (size_t(end - s) < (s[0] == 0xFF ? 3u : 1u) || StructSize(s) > size_t(end - s))
            return false;
    }
    return true;
}

}  // namespace capi
