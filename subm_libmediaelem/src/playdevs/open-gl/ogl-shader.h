#pragma once

// The OpenGL shader objects of the video window: one compiled shader, and a program linked from
// a vertex and a fragment shader, plus the window's two built-in shader texts. Every call needs
// the window's OpenGL context current on the calling thread; failures go to the process debug
// log and come back as false (or an empty pointer), nothing throws.

#include <cstdint>
#include <memory>
#include <string>

namespace media {

class OGLShader {
public:
    // `type`: GL_VERTEX_SHADER or GL_FRAGMENT_SHADER. The object is empty (name 0) when loading
    // failed.
    OGLShader(uint32_t type, const std::string& text);
    OGLShader(uint32_t type, const std::wstring& path);
    ~OGLShader();
    OGLShader(const OGLShader&) = delete;
    OGLShader& operator=(const OGLShader&) = delete;

    bool Load(uint32_t type, const std::string& text);
    // A UTF-8 byte-order mark at the start of the file is skipped.
    bool Load(uint32_t type, const std::wstring& path);
    void Delete();
    uint32_t GetName() const { return _name; }

private:
    uint32_t _name = 0;
};

// A new shader loaded from the text or the file; empty when loading failed.
std::shared_ptr<OGLShader> CompileAndLoadShader(uint32_t type, const std::string& text);
std::shared_ptr<OGLShader> CompileAndLoadShader(uint32_t type, const std::wstring& path);

class OGLShaderRenderProgram {
public:
    OGLShaderRenderProgram() = default;
    OGLShaderRenderProgram(std::shared_ptr<OGLShader> vertex, std::shared_ptr<OGLShader> fragment);
    ~OGLShaderRenderProgram();
    OGLShaderRenderProgram(const OGLShaderRenderProgram&) = delete;
    OGLShaderRenderProgram& operator=(const OGLShaderRenderProgram&) = delete;

    // Keeps both shaders (also when linking fails) and links them into a new program.
    bool Load(std::shared_ptr<OGLShader> vertex, std::shared_ptr<OGLShader> fragment);
    // Makes the program current; nothing without a program.
    void Activate();
    // Detaches the shaders, deletes the program and lets the shaders go.
    void Delete();
    uint32_t GetName() const { return _name; }

private:
    uint32_t _name = 0;
    std::shared_ptr<OGLShader> _vertex;
    std::shared_ptr<OGLShader> _fragment;
};

// The video window's shaders: the vertex shader scales the picture quad by u_ScaleTextureX and
// u_ScaleTextureY; the fragment shader turns RGBA, packed 4:2:2 and planar YUV pictures into RGB
// by u_VideoCodecType and u_ColorSpaceType (numbered as VideoCodecType and ColorSpace).
const std::string& GetVertexShaderText();
const std::string& GetFragmentShaderText();

}  // namespace media
