// Records and the callback interface that cross the deliverables: the control,
// the SDK core, the media library and the decoder library. Every deliverable
// copies them whole; keep the field order.
#ifndef QLIX_SDKRECORDS_H
#define QLIX_SDKRECORDS_H

#include <stdint.h>

// Command and event record.
struct videosdk_cmd_info {
    int32_t nCmd;        // command or event code
    int32_t nTransNo;    // transaction number
    char* pText;         // NUL-terminated narrow JSON text, or null
    int32_t nTextLen;    // characters of pText without its NUL
    int32_t nGroupId;    // user-interface group
    int32_t nServerId;   // 1-based media server connection of the group
    int32_t nSource;     // producer of an event: 1 media library, 3 decoder library; 0 from the host
    int32_t nReplyKind;  // 3 in commands of the control and in library events
};

// Login record.
struct videosdk_userinfo {
    char szServerIp[32];      // dotted IPv4 text, NUL-terminated
    uint16_t nServerPort;
    uint8_t reserved1[130];
    char szClientKey[11];     // "~korbelin~"
    uint8_t reserved2[53];
    int32_t nServerId;        // written by the login
    int32_t nGroupId;         // group whose media state receives the login
};

// Given to the media library when a media stream is opened.
struct videosdk_in_clientinfo {
    int32_t nRequestCmd;  // 0xF002 live, 0xF007 remote file
    int32_t nSaveToFile;  // 1: the stream goes to the file named by "SAVETO"
    int32_t nTransNo;     // transaction number of the opening request
    int32_t nContext;     // caller context echoed back in events
};

// Base configuration read from the settings file.
struct OCX_BASECONFIG {
    int32_t nVideoMax;            // maximum window count: 16, 24, 25, 36, 48, 49 or 64
    int32_t nTypeFor;             // stream layout switch, 0 or 1
    uint8_t bLiveRecorder;        // live recording switch, 0 or 1
    uint8_t cLastLiveDisk;        // last live-recording drive letter, or 0
    int8_t nOutVoiceScaler;       // talk gain
    int8_t nInVoiceScaler;        // playback gain
    int32_t nAudioEncFormat;      // talk codec type
    int32_t nIpTalkChannel;       // talk channel mode
    int32_t nAudioInFormat;       // codec variant of the PCM converter
    int32_t nPreviewDelay;        // live buffering delay, ms
    uint8_t nVideoDrawFormat;     // preferred display surface
    uint8_t bAudioOutP8;          // pad talk frames to 8 bytes
    uint8_t bDatePtsByteOrder;    // 1: device time stamps are big-endian
    uint8_t szPartitions[32];     // up to 16 {drive letter, max use percent}, 0-terminated
    int32_t nShowR;               // draw the recording overlay
    int32_t nRPos;                // overlay corner 1..4
    int32_t nRPx;                 // overlay x offset
    int32_t nRPy;                 // overlay y offset
};

#ifdef __cplusplus

class CMediaDataHandler;

// How the media and decoder libraries report to a user-interface group.
class CCallbackInterface {
public:
    // An event from a library; the record and its text are valid only during the call.
    virtual uint32_t Event(videosdk_cmd_info* info) = 0;
    // Reserved operation; groups answer 0x80FF0000.
    virtual uint32_t Operation2(int32_t value) = 0;
    // A stream notification passed on by the decoder library.
    virtual void Notify(int32_t source, CMediaDataHandler* handler, int32_t message, void* value) {
        (void)source;
        (void)handler;
        (void)message;
        (void)value;
    }
    // Whether sound is switched on for the group.
    virtual uint8_t IsSoundOn() { return 0; }
    virtual ~CCallbackInterface() = default;
};

#endif

#endif
