// Media component core: the types, constants and calls the players use to drive decode, clock,
// schedule and render components. Our own declarations, with the names and values the players use.
//
// Threads: every call may be made from any thread; a component's own work runs on its own thread.
// Ownership: structures passed in are copied; buffer headers belong to the component that
// allocated them and are lent to the caller between ilclient_get_input_buffer and
// OMX_EmptyThisBuffer.
#pragma once

#include <cstddef>
#include <cstdint>

using OMX_U8 = uint8_t;
using OMX_U16 = uint16_t;
using OMX_U32 = uint32_t;
using OMX_S32 = int32_t;
using OMX_S64 = int64_t;
using OMX_BOOL = uint32_t;
using OMX_PTR = void*;
using OMX_STRING = char*;
using OMX_TICKS = int64_t;  // microseconds
using OMX_HANDLETYPE = void*;
using OMX_INDEXTYPE = uint32_t;

constexpr OMX_BOOL OMX_FALSE = 0;
constexpr OMX_BOOL OMX_TRUE = 1;

// Version word every structure carries (1.1.2.0).
constexpr OMX_U32 OMX_VERSION_MAJOR = 1;
constexpr OMX_U32 OMX_VERSION_MINOR = 1;
constexpr OMX_U32 OMX_VERSION_REVISION = 2;
constexpr OMX_U32 OMX_VERSION_STEP = 0;
// With 1, 1, 2, 0 this gives 0x00020101. The major number sits in the lowest byte, so on a
// little-endian machine the bytes in memory run 1, 1, 2, 0, the order of the fields in
// OMX_VERSIONTYPE::s.
constexpr OMX_U32 OMX_VERSION =
    (OMX_VERSION_STEP << 24) | (OMX_VERSION_REVISION << 16) | (OMX_VERSION_MINOR << 8) | OMX_VERSION_MAJOR;

// Two views of the same four bytes: init_struct() writes the whole word through nVersion, and s
// gives the single numbers.
union OMX_VERSIONTYPE {
  struct {
    OMX_U8 nVersionMajor;
    OMX_U8 nVersionMinor;
    OMX_U8 nRevision;
    OMX_U8 nStep;
  } s;
  OMX_U32 nVersion;
};

enum OMX_ERRORTYPE : uint32_t {
  OMX_ErrorNone = 0,
  OMX_ErrorInsufficientResources = 0x80001000,
  OMX_ErrorUndefined = 0x80001001,
  OMX_ErrorInvalidComponentName = 0x80001002,
  OMX_ErrorComponentNotFound = 0x80001003,
  // The video decoder's format query answers this for any nIndex but 0, which ends an enumeration
  // after one format.
  OMX_ErrorBadParameter = 0x80001005,
  OMX_ErrorNotImplemented = 0x80001006,
  OMX_ErrorUnderflow = 0x80001007,
  OMX_ErrorOverflow = 0x80001008,
  OMX_ErrorHardware = 0x80001009,
  OMX_ErrorInvalidState = 0x8000100A,
  OMX_ErrorStreamCorrupt = 0x8000100B,
  OMX_ErrorPortsNotCompatible = 0x8000100C,
  OMX_ErrorNotReady = 0x80001010,
  OMX_ErrorTimeout = 0x80001011,
  OMX_ErrorSameState = 0x80001012,
  OMX_ErrorIncorrectStateTransition = 0x80001017,
  OMX_ErrorIncorrectStateOperation = 0x80001018,
  OMX_ErrorUnsupportedIndex = 0x8000101A,
  OMX_ErrorBadPortIndex = 0x8000101B,
  // Posted with OMX_EventError when the video decoder finds its stream to be neither codec; a flag
  // there keeps it to one event per decoder.
  OMX_ErrorFormatNotDetected = 0x80001020,
};

enum OMX_STATETYPE : uint32_t {
  OMX_StateInvalid = 0,
  OMX_StateLoaded = 1,
  OMX_StateIdle = 2,
  // The video decoder decodes only in this state: pump() returns at once in another one, and
  // entering this state schedules it again.
  OMX_StateExecuting = 3,
  OMX_StatePause = 4,
  OMX_StateWaitForResources = 5,
};

enum OMX_COMMANDTYPE : uint32_t {
  OMX_CommandStateSet = 0,
  OMX_CommandFlush = 1,
  OMX_CommandPortDisable = 2,
  OMX_CommandPortEnable = 3,
  OMX_CommandMarkBuffer = 4,
};

enum OMX_EVENTTYPE : uint32_t {
  OMX_EventCmdComplete = 0,
  OMX_EventError = 1,
  OMX_EventMark = 2,
  // After this event the video decoder holds back further access units until its output port is
  // enabled, so the port commands that connect it are not stuck behind a blocking decode.
  OMX_EventPortSettingsChanged = 3,
  OMX_EventBufferFlag = 4,
  OMX_EventResourcesAcquired = 5,
};

// Zero means input here, and audio in the enum below, so a definition fresh from init_struct()
// describes an audio input until eDir and eDomain are set, as announce() does.
enum OMX_DIRTYPE : uint32_t { OMX_DirInput = 0, OMX_DirOutput = 1 };
enum OMX_PORTDOMAINTYPE : uint32_t {
  OMX_PortDomainAudio = 0,
  OMX_PortDomainVideo = 1,
  OMX_PortDomainImage = 2,
  OMX_PortDomainOther = 3,
};

// Buffer flags.
constexpr OMX_U32 OMX_BUFFERFLAG_EOS = 0x00000001;
// On an input buffer this restarts the video decoder's picture count with nTimeStamp as its base:
// at 25 fps and a stamp of 1000000, the pictures get 1000000, 1040000, 1080000. The next picture
// sent carries the flag on.
constexpr OMX_U32 OMX_BUFFERFLAG_STARTTIME = 0x00000002;
constexpr OMX_U32 OMX_BUFFERFLAG_DECODEONLY = 0x00000004;
constexpr OMX_U32 OMX_BUFFERFLAG_DATACORRUPT = 0x00000008;
constexpr OMX_U32 OMX_BUFFERFLAG_ENDOFFRAME = 0x00000010;
constexpr OMX_U32 OMX_BUFFERFLAG_SYNCFRAME = 0x00000020;
constexpr OMX_U32 OMX_BUFFERFLAG_CODECCONFIG = 0x00000080;
constexpr OMX_U32 OMX_BUFFERFLAG_TIME_UNKNOWN = 0x00000100;

// Parameter and configuration indexes.
enum : OMX_INDEXTYPE {
  OMX_IndexParamPortDefinition = 0x02000001,
  OMX_IndexParamImagePortFormat = 0x05000001,
  OMX_IndexParamVideoPortFormat = 0x06000001,
  OMX_IndexConfigTimeClockState = 0x09000002,
  OMX_IndexConfigDisplayRegion = 0x7F000010,
};

enum OMX_IMAGE_CODINGTYPE : uint32_t {
  OMX_IMAGE_CodingUnused = 0,
  OMX_IMAGE_CodingAutoDetect = 1,
  OMX_IMAGE_CodingJPEG = 2,
};

enum OMX_VIDEO_CODINGTYPE : uint32_t {
  OMX_VIDEO_CodingUnused = 0,
  // Accepted on the video decoder's input just like AVC. Neither choice is stored, because the
  // codec is recognised from the stream itself.
  OMX_VIDEO_CodingAutoDetect = 1,
  OMX_VIDEO_CodingAVC = 7,
};

enum OMX_COLOR_FORMATTYPE : uint32_t {
  OMX_COLOR_FormatUnused = 0,
  OMX_COLOR_Format24bitRGB888 = 11,
  OMX_COLOR_Format32bitABGR8888 = 0x7F000001,
  OMX_COLOR_FormatYUV420PackedPlanar = 20,
};

struct OMX_BUFFERHEADERTYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U8* pBuffer;
  OMX_U32 nAllocLen;
  // The valid bytes are nFilledLen bytes from pBuffer + nOffset. Zero is allowed: the video
  // decoder then parses nothing but still acts on nFlags, so an empty buffer can mark the end of
  // the stream.
  OMX_U32 nFilledLen;
  OMX_U32 nOffset;
  OMX_PTR pAppPrivate;
  OMX_PTR pPlatformPrivate;
  OMX_PTR pInputPortPrivate;
  OMX_PTR pOutputPortPrivate;
  OMX_HANDLETYPE hMarkTargetComponent;
  OMX_PTR pMarkData;
  OMX_U32 nTickCount;
  OMX_TICKS nTimeStamp;
  // The video decoder handles STARTTIME before the bytes and EOS after them, so one buffer can
  // carry a whole short clip with both flags.
  OMX_U32 nFlags;
  OMX_U32 nOutputPortIndex;
  OMX_U32 nInputPortIndex;
};

struct OMX_VIDEO_PORTDEFINITIONTYPE {
  OMX_U32 nFrameWidth;
  OMX_U32 nFrameHeight;
  OMX_S32 nStride;
  OMX_U32 nSliceHeight;
  OMX_U32 nBitrate;
  // 30000/1001 becomes 1964115, rounded down. Presentation times are therefore computed from the
  // exact fraction and not from this field, or they would drift.
  OMX_U32 xFramerate;  // frames per second, 16.16 fixed point
  OMX_VIDEO_CODINGTYPE eCompressionFormat;
  OMX_COLOR_FORMATTYPE eColorFormat;
};

struct OMX_IMAGE_PORTDEFINITIONTYPE {
  OMX_U32 nFrameWidth;
  OMX_U32 nFrameHeight;
  OMX_S32 nStride;
  OMX_U32 nSliceHeight;
  OMX_IMAGE_CODINGTYPE eCompressionFormat;
  OMX_COLOR_FORMATTYPE eColorFormat;
};

struct OMX_PARAM_PORTDEFINITIONTYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPortIndex;
  OMX_DIRTYPE eDir;
  OMX_U32 nBufferCountActual;
  OMX_U32 nBufferCountMin;
  OMX_U32 nBufferSize;
  OMX_BOOL bEnabled;
  // The video decoder counts nBufferCountActual only while this is set and takes the total as 0
  // otherwise.
  OMX_BOOL bPopulated;
  OMX_PORTDOMAINTYPE eDomain;
  // eDomain tells which member is valid. The two agree up to nSliceHeight; after that, the image's
  // eCompressionFormat lies where the video's nBitrate does.
  union {
    OMX_VIDEO_PORTDEFINITIONTYPE video;
    OMX_IMAGE_PORTDEFINITIONTYPE image;
  } format;
  OMX_BOOL bBuffersContiguous;
  OMX_U32 nBufferAlignment;
};

struct OMX_IMAGE_PARAM_PORTFORMATTYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPortIndex;
  OMX_U32 nIndex;
  OMX_IMAGE_CODINGTYPE eCompressionFormat;
  OMX_COLOR_FORMATTYPE eColorFormat;
};

struct OMX_VIDEO_PARAM_PORTFORMATTYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPortIndex;
  OMX_U32 nIndex;
  OMX_VIDEO_CODINGTYPE eCompressionFormat;
  OMX_COLOR_FORMATTYPE eColorFormat;
  // The video decoder's query sets this to 0; the real rate comes with the port definition it
  // announces at the first picture.
  OMX_U32 xFramerate;
};

enum OMX_TIME_CLOCKSTATE : uint32_t {
  // This is the zero value, so a structure fresh from init_struct() asks for a running clock until
  // eState is set.
  OMX_TIME_ClockStateRunning = 0,
  OMX_TIME_ClockStateWaitingForStartTime = 1,
  OMX_TIME_ClockStateStopped = 2,
};

constexpr OMX_U32 OMX_CLOCKPORT0 = 0x00000001;
constexpr OMX_U32 OMX_CLOCKPORT1 = 0x00000002;

struct OMX_TIME_CONFIG_CLOCKSTATETYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_TIME_CLOCKSTATE eState;
  OMX_TICKS nStartTime;
  OMX_TICKS nOffset;
  OMX_U32 nWaitMask;
};

// Which display-region fields a configuration applies.
enum OMX_DISPLAYSETTYPE : uint32_t {
  OMX_DISPLAY_SET_NONE = 0,
  // Each field group has its own bit, so several combine with |: layer and alpha give 0x500. The
  // result is a plain integer and needs a cast back to OMX_DISPLAYSETTYPE.
  OMX_DISPLAY_SET_NUM = 0x1,
  OMX_DISPLAY_SET_FULLSCREEN = 0x2,
  OMX_DISPLAY_SET_TRANSFORM = 0x4,
  OMX_DISPLAY_SET_DEST_RECT = 0x8,
  OMX_DISPLAY_SET_SRC_RECT = 0x10,
  OMX_DISPLAY_SET_MODE = 0x20,
  OMX_DISPLAY_SET_PIXEL = 0x40,
  OMX_DISPLAY_SET_NOASPECT = 0x80,
  OMX_DISPLAY_SET_LAYER = 0x100,
  OMX_DISPLAY_SET_COPYPROTECT = 0x200,
  OMX_DISPLAY_SET_ALPHA = 0x400,
};

struct OMX_DISPLAYRECTTYPE {
  int16_t x_offset;
  int16_t y_offset;
  int16_t width;
  int16_t height;
};

enum OMX_DISPLAYTRANSFORMTYPE : uint32_t { OMX_DISPLAY_ROT0 = 0 };
enum OMX_DISPLAYMODETYPE : uint32_t { OMX_DISPLAY_MODE_FILL = 0, OMX_DISPLAY_MODE_LETTERBOX = 1 };

struct OMX_CONFIG_DISPLAYREGIONTYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPortIndex;
  OMX_DISPLAYSETTYPE set;
  OMX_U32 num;
  OMX_BOOL fullscreen;
  OMX_DISPLAYTRANSFORMTYPE transform;
  OMX_DISPLAYRECTTYPE dest_rect;
  OMX_DISPLAYRECTTYPE src_rect;
  OMX_BOOL noaspect;
  OMX_DISPLAYMODETYPE mode;
  OMX_U32 pixel_x;
  OMX_U32 pixel_y;
  OMX_S32 layer;
  OMX_BOOL copyprotect_required;
  // init_struct() leaves this at 0, fully transparent, so a caller that applies alpha must fill it
  // in.
  OMX_U32 alpha;  // 0..255, 255 opaque
  OMX_U32 wfc_context_width;
  OMX_U32 wfc_context_height;
};

// Core calls. OMX_Init/OMX_Deinit are counted: the core lives while any caller holds it.
OMX_ERRORTYPE OMX_Init();
OMX_ERRORTYPE OMX_Deinit();
OMX_ERRORTYPE OMX_SendCommand(OMX_HANDLETYPE component, OMX_COMMANDTYPE cmd, OMX_U32 param, OMX_PTR cmd_data);
// The index alone tells the component which type to cast the pointer to, so the two must match.
// The structure is also input: the caller sets nPortIndex, and nIndex for a format query,
// beforehand.
OMX_ERRORTYPE OMX_GetParameter(OMX_HANDLETYPE component, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE OMX_SetParameter(OMX_HANDLETYPE component, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE OMX_GetConfig(OMX_HANDLETYPE component, OMX_INDEXTYPE index, OMX_PTR structure);
OMX_ERRORTYPE OMX_SetConfig(OMX_HANDLETYPE component, OMX_INDEXTYPE index, OMX_PTR structure);
// Hands a filled input buffer to its component; the buffer comes back through
// ilclient_get_input_buffer once emptied.
OMX_ERRORTYPE OMX_EmptyThisBuffer(OMX_HANDLETYPE component, OMX_BUFFERHEADERTYPE* buffer);

namespace vt::omx {
// Zero-fills an OMX structure and sets its nSize and nVersion, as every structure handed to a
// component must carry. Any thread.
template <typename T>
void init_struct(T& s) {
  // Clearing comes first because it wipes the whole structure; callers set nPortIndex and the
  // other fields only after this call.
  s = T{};
  s.nSize = sizeof(T);
  s.nVersion.nVersion = OMX_VERSION;
}
}  // namespace vt::omx
