/*
 * Compiles GLSL text into shader objects, links a vertex and a fragment shader into a program, and
 * supplies the source of one such pair for drawing video frames. A shader is loaded from text or
 * from a file, then handed to the program, which shares its ownership. Failures are written to the
 * debug log and leave the object with name 0, which is how callers recognise them. Everything here
 * that touches GL, destructors included, needs a current context on the calling thread, with GLEW
 * initialised beforehand.
 */
#include "playdevs/open-gl/ogl-shader.h"

#include <GL/glew.h>

#include <vector>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "errors/ErrInfo.h"
#include "fs/textfiles.h"
#include "text/text_conv.h"

namespace media {

namespace ogl_shader_impl {

// The compile log read into a record: at most this many bytes, the terminating zero included.
constexpr GLint kCompileLogMax = 1000;

// Without a debug log the record is dropped, so logging can't make a load fail.
void ShaderLog(const std::wstring& text) {
    Environment env;
    if (auto log = env->DebugLog())
        log->LogRecord(std::wstring_view(text));
}

// One line of text: line breaks become blanks, other control bytes and every byte above 127
// become "?", and the text ends at the first zero.
std::string OneLine(const std::vector<char>& log) {
    std::string out;
    for (char c : log) {
        if (c == 0)
            break;
        // Bytes above 127 are negative as signed char, so the single comparison with 31 below
        // catches them along with the control bytes: 0xE9 is -23. A tab also becomes "?".
        if (c == '\n' || c == '\r')
            out += ' ';
        else if (static_cast<signed char>(c) <= 31)
            out += '?';
        else
            out += c;
    }
    return out;
}

}  // namespace ogl_shader_impl

using namespace ogl_shader_impl;

// A constructor can't return the result of Load, so check GetName() afterwards, or use
// CompileAndLoadShader, which does.
OGLShader::OGLShader(uint32_t type, const std::string& text) {
    (void)Load(type, text);
}

OGLShader::OGLShader(uint32_t type, const std::wstring& path) {
    (void)Load(type, path);
}

OGLShader::~OGLShader() {
    Delete();
}

bool OGLShader::Load(uint32_t type, const std::string& text) {
    // The old shader goes first, so a failed reload leaves the object empty instead of keeping the
    // previous one.
    Delete();
    const GLuint name = glCreateShader(type);
    if (name == 0) {
        ShaderLog(L"Open-GL: OGLShader::Load(): OGLShader creating failure");
        return false;
    }
    // The null length array makes GL read up to the terminating zero. GL copies the source, so the
    // text needn't outlive the call.
    const GLchar* source = text.c_str();
    glShaderSource(name, 1, &source, nullptr);
    glCompileShader(name);
    GLint compiled = GL_FALSE;
    glGetShaderiv(name, GL_COMPILE_STATUS, &compiled);
    if (compiled == GL_TRUE) {
        _name = name;
        return true;
    }
    GLint length = 0;
    glGetShaderiv(name, GL_INFO_LOG_LENGTH, &length);
    // The length counts the terminating zero, so 1 means an empty log. For a 5000-byte log the
    // buffer is 1000 bytes and GL writes at most 999 characters and the zero.
    if (length > 1) {
        std::vector<char> log(size_t(std::min(length, kCompileLogMax)), 0);
        glGetShaderInfoLog(name, GLsizei(log.size()), nullptr, log.data());
        ShaderLog(L"Open-GL: OGLShader::Load(): OGLShader compiling failure; error: " + text::UTF8_UTF16(OneLine(log)));
    }
    glDeleteShader(name);
    return false;
}

// The string type picks the overload: a wide string is a path, a narrow one is the source itself.
bool OGLShader::Load(uint32_t type, const std::wstring& path) {
    std::string bytes;
    ErrInfo read = fs::ReadWholeFile(path.c_str(), bytes);
    if (!read) {
        ShaderLog(L"Open-GL: OGLShader::Load(): OGLShader file read error: " + read.GetErrorTextShort());
        read.Silent();
        return false;
    }
    // A UTF-8 byte order mark isn't part of GLSL and could fail the compile at the first
    // character.
    if (bytes.size() > 2 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        bytes.erase(0, 3);
    return Load(type, bytes);
}

void OGLShader::Delete() {
    if (_name != 0)
        glDeleteShader(_name);
    _name = 0;
}

// Turns the name 0 of a failed load into null, which OGLShaderRenderProgram::Load rejects, so the
// result can be passed on unchecked.
std::shared_ptr<OGLShader> CompileAndLoadShader(uint32_t type, const std::string& text) {
    auto shader = std::make_shared<OGLShader>(type, text);
    return shader->GetName() != 0 ? shader : nullptr;
}

std::shared_ptr<OGLShader> CompileAndLoadShader(uint32_t type, const std::wstring& path) {
    auto shader = std::make_shared<OGLShader>(type, path);
    return shader->GetName() != 0 ? shader : nullptr;
}

OGLShaderRenderProgram::OGLShaderRenderProgram(std::shared_ptr<OGLShader> vertex, std::shared_ptr<OGLShader> fragment) {
    (void)Load(std::move(vertex), std::move(fragment));
}

OGLShaderRenderProgram::~OGLShaderRenderProgram() {
    Delete();
}

bool OGLShaderRenderProgram::Load(std::shared_ptr<OGLShader> vertex, std::shared_ptr<OGLShader> fragment) {
    // Drops this object's references to the former shaders; the by-value arguments keep the new
    // ones alive, even if they are the same.
    Delete();
    if (!vertex || !fragment) {
        ShaderLog(L"Open-GL: OGLShaderRenderProgram::Load(): Error: Empty shader(s) specified");
        return false;
    }
    // Kept even if linking fails below; the next Delete releases them.
    _vertex = std::move(vertex);
    _fragment = std::move(fragment);
    const GLuint name = glCreateProgram();
    if (name == 0) {
        ShaderLog(L"Open-GL: OGLShaderRenderProgram::Load(): Error: glCreateProgram() failed");
        return false;
    }
    glAttachShader(name, _vertex->GetName());
    glAttachShader(name, _fragment->GetName());
    glLinkProgram(name);
    GLint linked = GL_FALSE;
    glGetProgramiv(name, GL_LINK_STATUS, &linked);
    if (linked == GL_TRUE) {
        _name = name;
        ShaderLog(L"Open-GL: OGLShaderRenderProgram::Load(): Loaded OK");
        return true;
    }
    GLint length = 0;
    glGetProgramiv(name, GL_INFO_LOG_LENGTH, &length);
    if (length > 1) {
        std::string log(size_t(length), '\0');
        glGetProgramInfoLog(name, length, nullptr, log.data());
        // GL's terminating zero lands inside the string, so it is cut there: a length of 50 leaves
        // at most 49 characters.
        log.resize(log.find('\0') == std::string::npos ? log.size() : log.find('\0'));
        ShaderLog(L"Open-GL: OGLShaderRenderProgram::Load(): Render program linking failure; error: " +
                  text::UTF8_UTF16(log));
    }
    glDeleteProgram(name);
    return false;
}

// Without a linked program this does nothing, and whichever program was current stays in use.
void OGLShaderRenderProgram::Activate() {
    if (_name != 0)
        glUseProgram(_name);
}

// Detaching comes before the references are released because it needs the shaders' names. GL frees
// a deleted shader only once no program has it attached, and other owners may still be using
// these. Calling this again is harmless.
void OGLShaderRenderProgram::Delete() {
    if (_name != 0) {
        if (_vertex)
            glDetachShader(_name, _vertex->GetName());
        if (_fragment)
            glDetachShader(_name, _fragment->GetName());
        glDeleteProgram(_name);
        _name = 0;
    }
    _vertex.reset();
    _fragment.reset();
}

// The scale uniforms multiply the vertex position, not the texture coordinates: at 0.5 in X, a
// quad spanning -1 to 1 shrinks to -0.5 to 0.5. The returned reference is to a static string,
// built on first use.
const std::string& GetVertexShaderText() {
    static const std::string text = R"(#version 120
attribute vec4 a_VertexPosition;
attribute vec2 a_TextureCoordinates;
uniform float u_ScaleTextureX = 1.0;
uniform float u_ScaleTextureY = 1.0;
varying vec2 v_TextureCoordinates;
void main()
{
    v_TextureCoordinates = a_TextureCoordinates;
    gl_Position = vec4(u_ScaleTextureX, u_ScaleTextureY, 0.1, 1.0) * a_VertexPosition;
}
)";
    return text;
}

// With the uniforms at their defaults the texture is copied unchanged. Type 6 packs two pixels
// into a texel, with brightness in r and b and shared colour in g and a: window column 10 has
// gl_FragCoord.x 10.5, is even and takes r, column 11 takes b. Types 7 and 8 read three separate
// textures, and other values give opaque black. YuvToRgb expects u and v centred on zero, hence
// the subtractions before each call. The names and type numbers must match what the calling code
// sets.
const std::string& GetFragmentShaderText() {
    static const std::string text = R"(#version 120
varying vec2 v_TextureCoordinates;
uniform sampler2D u_TextureY;
uniform sampler2D u_TextureU;
uniform sampler2D u_TextureV;
uniform int u_VideoCodecType = 4;
uniform int u_ColorSpaceType = 2;
vec3 YuvToRgb(float y, float u, float v)
{
    if (u_ColorSpaceType == 2)
        return vec3(y + 1.402 * v, y - 0.344136 * u - 0.714136 * v, y + 1.772 * u);
    if (u_ColorSpaceType == 3)
        return vec3(y + 1.28033 * v, y - 0.21482 * u - 0.38059 * v, y + 2.12798 * u);
    return vec3(y + 1.13983 * v, y - 0.39465 * u - 0.58060 * v, y + 2.03211 * u);
}
void main()
{
    if (u_VideoCodecType == 4) {
        gl_FragColor = texture2D(u_TextureY, v_TextureCoordinates);
    } else if (u_VideoCodecType == 6) {
        vec4 t = texture2D(u_TextureY, v_TextureCoordinates);
        float y = mod(floor(gl_FragCoord.x), 2.0) < 0.5 ? t.r : t.b;
        vec3 yuv = vec3(y, t.g, t.a) - vec3(16.0 / 255.0, 128.0 / 255.0, 128.0 / 255.0);
        gl_FragColor = vec4(YuvToRgb(yuv.x, yuv.y, yuv.z), 1.0);
    } else if (u_VideoCodecType == 7 || u_VideoCodecType == 8) {
        float y = texture2D(u_TextureY, v_TextureCoordinates).r;
        float u = texture2D(u_TextureU, v_TextureCoordinates).r - 0.5;
        float v = texture2D(u_TextureV, v_TextureCoordinates).r - 0.5;
        gl_FragColor = vec4(YuvToRgb(y, u, v), 1.0);
    } else {
        gl_FragColor = vec4(0.0, 0.0, 0.0, 1.0);
    }
}
)";
    return text;
}

}  // namespace media
