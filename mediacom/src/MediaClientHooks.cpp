// The pieces of other libraries a media session reaches by default.
#include <cstdio>

#include "AudioFileRecorder.h"
#include "LocalFileManager.h"
#include "LocalRecording.h"
#include "MediaTalk.h"
#include "VoiceBroadcast.h"
#include "aviwriter.h"
#include "debugscreen.h"
#include "mediacom/MediaClient.h"
#include "mediacom/MediaCmdHead.h"

// Opens an AVI writer on the path alone; the vehicle and channel are ignored. The returned handle
// is what AviInput and AviEnd take.
void* CMediaClientHooks::AviCreate(const std::string& path, const std::string& vehicle, int32_t channel) {
    (void)vehicle;
    (void)channel;
    return avi_Create(path.c_str());
}

int32_t CMediaClientHooks::AviInput(void* avi, const MediaFrameRecord& frame) {
    return avi_InputStream(avi, &frame);
}

int32_t CMediaClientHooks::AviEnd(void* avi) { return avi_End(avi); }

// Reads VEHICLELICENSE and CHANNEL from the parameter text. If the text is not an object, or
// either field is missing or has the wrong type, the recording still opens, with an empty vehicle
// or channel 0.
void* CMediaClientHooks::LocalRecordOpen(CMediaClient* session, const std::string& paramText) {
    (void)session;
    Json::Value param;
    MediaJsonParse(paramText.data(), paramText.size(), param);
    std::string vehicle;
    int32_t channel = 0;
    if (param.isObject()) {
        if (param["VEHICLELICENSE"].isString()) {
            vehicle = param["VEHICLELICENSE"].asString();
        }
        if (param["CHANNEL"].isInt()) {
            channel = param["CHANNEL"].asInt();
        }
    }
    return CLocalRecording::Open(CLocalFileManager::Library(), vehicle, channel);
}

void CMediaClientHooks::LocalRecordInput(void* record, const MediaFrameRecord& frame) {
    static_cast<CLocalRecording*>(record)->Input(frame);
}

// The handle from LocalRecordOpen is deleted here, so it must not be passed to LocalRecordInput
// afterwards.
void CMediaClientHooks::LocalRecordClose(void* record) { delete static_cast<CLocalRecording*>(record); }

uint32_t CMediaClientHooks::StartTalk(CMediaClient* session) { return session->Talk().Start(); }

// The encoder is stopped before the recorder closes, so no talk frame written by the capture
// callback reaches a recorder that is already closed.
void CMediaClientHooks::StopTalk(CMediaClient* session) {
    session->Talk().Stop();
    session->Recorder().Close();
}

// Only a non-empty string SAVETO starts a recording; any other text returns without a message. A
// failed Create is only logged, and the session goes on without recording.
void CMediaClientHooks::PrepareAudioRecorder(CMediaClient* session, const std::string& paramText) {
    Json::Value param;
    if (!MediaJsonParse(paramText.data(), paramText.size(), param) || !param.isObject() ||
        !param["SAVETO"].isString() || param["SAVETO"].asString().empty()) {
        return;
    }
    const std::string base = param["SAVETO"].asString();
    if (session->Recorder().Create(base) != 0) {
        char line[512];
        std::snprintf(line, sizeof line, "the talk recording %s cannot be created, the session records nothing.\n",
                      base.c_str());
        dbgsm_outmsgA(line);
    }
}

void CMediaClientHooks::AudioRecordInput(CMediaClient* session, const MediaFrameRecord& frame) {
    session->Recorder().InputDevice(frame);
}

void CMediaClientHooks::StopAudioRecord(CMediaClient* session) { session->Recorder().Close(); }

// Every session joins the same process-wide broadcast instance, and Join's result is returned
// unchanged.
uint32_t CMediaClientHooks::JoinBroadcast(CMediaClient* session) { return CVoiceBroadcast::Instance().Join(session); }

void CMediaClientHooks::LeaveBroadcast(CMediaClient* session) { CVoiceBroadcast::Instance().Leave(session); }
