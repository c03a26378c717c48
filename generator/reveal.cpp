#include "reveal.h"

#include <string>

#include "obfuscation.h"

namespace brezlin {
namespace {

// What the inline script of a snippet and the page script share: the DOM
// methods and the built-ins they call, captured before any later page script
// can shadow or replace them and called through the captured Reflect.apply
// (regular expressions through the captured exec, in is(), as test would
// look exec up again), the decoder (the inverse of AppendScrambled()), the
// label in the page's language, and box(), which gives one kRevealElement
// its button.
// The scrambled value lives on only in the button's handler, which decodes
// it only for a trusted event: a script's click() or dispatchEvent() gets
// nothing. A real button turns Enter and Space into a trusted click.
constexpr std::string_view kCommon =
    "var W=window,D=document,A=W.Reflect.apply,O=W.Object.getOwnPropertyDescriptor,"
    "P=W.Element.prototype,Q=W.Node.prototype,R=W.Document.prototype,T=W.EventTarget.prototype,"
    "ga=P.getAttribute,sa=P.setAttribute,ra=P.removeAttribute,cl=P.closest,mt=P.matches,"
    "qe=P.querySelectorAll,rw=P.replaceWith,nu=O(P,'namespaceURI').get,ce=R.createElement,"
    "ad=T.addEventListener,rd=T.removeEventListener,ap=Q.appendChild,tc=O(Q,'textContent').set,"
    "pd=W.Event.prototype.preventDefault,fo=W.HTMLElement.prototype.focus,"
    "fcc=W.String.fromCharCode,cc=W.String.prototype.charCodeAt,rx=W.RegExp.prototype.exec,"
    "ws=new W.WeakSet,wa=W.WeakSet.prototype.add,wh=W.WeakSet.prototype.has,"
    "V=/^[0-9a-zA-Z]{6}(?:[0-9a-zA-Z]{3})*$/,H='http://www.w3.org/1999/xhtml';"
    "function is(r,s){return A(rx,r,[s])!==null}"
    "function once(e){if(A(wh,ws,[e]))return false;A(wa,ws,[e]);return A(nu,e,[])===H}"
    // A digit's value: 0-9, then a-z from 10, A-Z from 36, as AppendScrambled() writes them.
    "function dec(v){var x=0,s='',i,n=function(i){var c=A(cc,v,[i]);return "
    "c<58?c-48:c<91?c-29:c-87};"
    "for(i=0;i<6;i++)x=x*62+n(i);"
    "for(;i<v.length;i+=3){x^=x<<13;x^=x>>>17;x^=x<<5;s+=fcc((n(i)*3844+n(i+1)*62+n(i+2))^x&65535)}"
    "return s}"
    "function to(s){var h='mailto:',i,c;for(i=0;i<s.length;i++){c=A(cc,s,[i]);"
    "h+=c===37?'%25':c===35?'%23':c===63?'%3F':s[i]}return h}"
    "function label(e,l){if(l)return l;var h=A(cl,e,['[lang]']),g=h&&A(ga,h,['lang']);"
    "return is(/^pl(-|$)/i,g||'')?'Poka\\u017c adres e-mail':'Show e-mail address'}"
    "function box(w){if(!once(w))return;try{"
    "var v=A(ga,w,['data-brezlin-reveal']);if(v===null||!is(V,v))return;"
    "var b=A(ce,D,['button']);A(sa,b,['type','button']);"
    "A(tc,b,[label(w,A(ga,w,['data-brezlin-label']))]);"
    "A(ra,w,['data-brezlin-reveal']);A(ra,w,['data-brezlin-label']);A(tc,w,['']);A(ap,w,[b]);"
    "A(ad,b,['click',function(e){A(pd,e,[]);if(!e.isTrusted)return;"
    "var s=dec(v),a=A(ce,D,['a']);A(sa,a,['href',to(s)]);"
    "A(tc,a,[s]);A(rw,b,[a]);A(fo,a,[{__proto__:null,preventScroll:true}])}])}catch(x){}}";

// The page script's own part: links protect wrote become button-like links
// (their content, if it holds decoys, kept aside until the click), and
// content added later is handled too, each element once.
constexpr std::string_view kPageOnly =
    "var qf=W.DocumentFragment.prototype.querySelectorAll,qd=R.querySelectorAll,"
    "cf=R.createDocumentFragment,ct=R.createTextNode,fc=O(Q,'firstChild').get,"
    "ls=O(Q,'lastChild').get,ps=O(Q,'previousSibling').get,xs=O(Q,'nextSibling').get,"
    "pn=O(Q,'parentNode').get,nt=O(Q,'nodeType').get,rc=Q.removeChild,ib=Q.insertBefore,"
    "da=O(W.CharacterData.prototype,'data'),ky=O(W.KeyboardEvent.prototype,'key').get,"
    "ln=O(P,'localName').get,rs=O(R,'readyState').get,de=O(R,'documentElement').get,"
    "nl=O(W.NodeList.prototype,'length').get,an=O(W.MutationRecord.prototype,'addedNodes').get,"
    "ty=O(W.Event.prototype,'type').get,MO=W.MutationObserver,ob=MO.prototype.observe,"
    "S1='brezlin-reveal[data-brezlin-reveal]',S2='a[data-brezlin-href],area[data-brezlin-href]';"
    "function undecoy(f){var l=A(qf,f,['brezlin-decoy']),i,e,p,n,c;for(i=0;i<A(nl,l,[]);i++){try{"
    "e=l[i];p=A(ps,e,[]);n=A(xs,e,[]);c=A(pn,e,[]);"
    "if(A(fc,e,[])!==A(ls,e,[])||(A(fc,e,[])&&A(nt,A(fc,e,[]),[])!==3))"
    "for(var k;(k=A(fc,e,[]));)A(ib,c,[k,e]);"
    "A(rc,c,[e]);"
    "if(p&&n&&A(nt,p,[])===3&&A(nt,n,[])===3){A(da.set,p,[A(da.get,p,[])+A(da.get,n,[])]);A(rc,c,["
    "n])}"
    "}catch(x){}}}"
    "function link(a){if(!once(a))return;try{"
    "var v=A(ga,a,['data-brezlin-href']),k=A(ln,a,[]),f=null;"
    "if(v===null||!is(V,v)||(k!=='a'&&k!=='area'))return;"
    "A(ra,a,['data-brezlin-href']);"
    "if(A(nl,A(qe,a,['brezlin-decoy']),[])){f=A(cf,D,[]);for(var n;(n=A(fc,a,[]));)A(ap,f,[n]);"
    "A(ap,a,[A(ct,D,[label(a,'')])])}"
    "A(sa,a,['role','button']);A(sa,a,['tabindex','0']);"
    "var go=function(e){if(!e.isTrusted)return;"
    "if(A(ty,e,[])==='keydown'){var y=A(ky,e,[]);if(y!=='Enter'&&y!==' ')return}"
    // Kept as written: mailto: where the URL parser reads it so, with C0
    // controls and spaces before it and tabs and newlines anywhere.
    "A(pd,e,[]);var h=dec(v);"
    "if(!is(/^[\\x00- "
    "]*m[\\t\\n\\r]*a[\\t\\n\\r]*i[\\t\\n\\r]*l[\\t\\n\\r]*t[\\t\\n\\r]*o[\\t\\n\\r]*:/i,h))"
    "return;"
    "A(rd,a,['click',go]);A(rd,a,['keydown',go]);A(ra,a,['role']);A(ra,a,['tabindex']);"
    "A(sa,a,['href',h]);if(f){undecoy(f);A(tc,a,['']);A(ap,a,[f])}"
    "A(fo,a,[{__proto__:null,preventScroll:true}])};"
    "A(ad,a,['click',go]);A(ad,a,['keydown',go])}catch(x){}}"
    "function each(r){try{if(A(mt,r,[S1]))box(r);if(A(mt,r,[S2]))link(r);"
    "var l=A(qe,r,[S1]),i;for(i=0;i<A(nl,l,[]);i++)box(l[i]);"
    "l=A(qe,r,[S2]);for(i=0;i<A(nl,l,[]);i++)link(l[i])}catch(x){}}"
    // Possibly later than the rest: the observer's options inherit nothing.
    "function run(){var r=A(de,D,[]);"
    "A(ob,new MO(function(m){for(var i=0;i<m.length;i++){var l=A(an,m[i],[]);"
    "for(var j=0;j<A(nl,l,[]);j++)if(A(nt,l[j],[])===1)each(l[j])}}),"
    "[D,{__proto__:null,childList:true,subtree:true}]);"
    "if(r)each(r)}"
    "if(A(rs,D,[])==='loading')A(ad,D,['readystatechange',function "
    "r(){A(rd,D,['readystatechange',r]);run()}]);"
    "else run()";

const std::string kRevealScript =
    "/* Shows the e-mail addresses brezlin protected when a person asks for one. */\n"
    "(function(){" +
    std::string(kCommon) + std::string(kPageOnly) + "})();\n";

const std::string kInlineRevealScript = "<script>" + kRevealScript + "</script>";

// The focus ring stays visible whatever the page's own rules on buttons.
constexpr std::string_view kFocusRule =
    "brezlin-reveal>button:focus-visible{outline:2px solid!important;outline-offset:2px!important}";
static_assert(kFocusRule.starts_with(kRevealElement));

const std::string kInlineSetup =
    "<script>(function(){" + std::string(kCommon) +
    "box(document.currentScript.previousElementSibling)})();document.currentScript.remove()"
    "</script>";

void AppendEscapedAttribute(std::string_view value, Sink& sink) {
  for (const char c : value) {
    switch (c) {
      case '&':
        sink.Append("&amp;");
        break;
      case '"':
        sink.Append("&quot;");
        break;
      case '<':
        sink.Append("&lt;");
        break;
      case '>':
        sink.Append("&gt;");
        break;
      default:
        sink.Append(c);
    }
  }
}

}  // namespace

void WriteRevealMarkup(std::string_view address, std::string_view label, Sink& sink,
                       DecoyEdges edges) {
  sink.Append('<');
  sink.Append(kRevealElement);
  sink.Append(' ');
  sink.Append(kRevealAttribute);
  sink.Append("=\"");
  AppendScrambled(address, sink);
  sink.Append('"');
  if (!label.empty()) {
    sink.Append(' ');
    sink.Append(kRevealLabelAttribute);
    sink.Append("=\"");
    AppendEscapedAttribute(label, sink);
    sink.Append('"');
  }
  sink.Append('>');
  AppendDecoyText(address, sink, edges);
  sink.Append("</");
  sink.Append(kRevealElement);
  sink.Append('>');
}

void WriteRevealSnippet(std::string_view address, std::string_view label, bool inline_pieces,
                        Sink& sink) {
  // The style stays on the page once the script has run: it draws the focus ring.
  if (inline_pieces) sink.Append(InlineRevealStylesheet());
  WriteRevealMarkup(address, label, sink);
  if (inline_pieces) sink.Append(kInlineSetup);
}

std::string_view RevealScript() { return kRevealScript; }

std::string_view InlineRevealScript() { return kInlineRevealScript; }

// Made on first use: PageStylesheet() is another file's static.
std::string_view RevealStylesheet() {
  static const std::string stylesheet =
      std::string(PageStylesheet()) + std::string(kFocusRule) + "\n";
  return stylesheet;
}

std::string_view InlineRevealStylesheet() {
  // On one line, so a snippet stays one line.
  static const std::string element = [] {
    std::string rules(PageStylesheet());
    while (!rules.empty() && rules.back() == '\n') rules.pop_back();
    return "<style>" + rules + std::string(kFocusRule) + "</style>";
  }();
  return element;
}

}  // namespace brezlin
