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
    "function box(w,v,l){if(!once(w))return;try{"
    "if(v===null||!is(V,v))return;"
    "var b=A(ce,D,['button']);A(sa,b,['type','button']);"
    "A(tc,b,[label(w,l)]);"
    "A(ra,w,['data-brezlin-reveal']);A(ra,w,['data-brezlin-label']);A(tc,w,['']);A(ap,w,[b]);"
    "A(ad,b,['click',function(e){A(pd,e,[]);if(!e.isTrusted)return;"
    "var s=dec(v),a=A(ce,D,['a']);A(sa,a,['href',to(s)]);"
    "A(tc,a,[s]);A(rw,b,[a]);A(fo,a,[{__proto__:null,preventScroll:true}])}])}catch(x){}}";

// The page script's own part. A framework that hydrates the page compares
// it with what it rendered on the server, so until the page has loaded the
// script restores it as the strong style's does, as it is parsed: every
// decoy goes with its own text, every link gets its href back where it was
// written, and every kRevealElement becomes its address, joined to the text
// around it. It remembers where each address and link stands (Z, K: lists
// of object literals, which no setter on Array.prototype reaches), and at
// the load event, when the page's own scripts have run, gives each address
// its button and turns each link into a button-like link whose content, if
// it held decoys, is kept aside until the click. Content added later is
// restored and given its controls in the same observer callback, so no other
// script sees its addresses. The framework keeps the nodes it holds: an
// address's text node only loses the address, and a link is the same
// element with the same listeners.
constexpr std::string_view kPageOnly =
    "var cf=R.createDocumentFragment,ct=R.createTextNode,fc=O(Q,'firstChild').get,"
    "qd=R.querySelectorAll,ha=P.hasAttribute,"
    "ps=O(Q,'previousSibling').get,xs=O(Q,'nextSibling').get,fe=O(P,'firstElementChild').get,"
    "pn=O(Q,'parentNode').get,nt=O(Q,'nodeType').get,rc=Q.removeChild,ib=Q.insertBefore,"
    "ic=O(Q,'isConnected').get,da=O(W.CharacterData.prototype,'data'),"
    "ky=O(W.KeyboardEvent.prototype,'key').get,ln=O(P,'localName').get,rs=O(R,'readyState').get,"
    "nl=O(W.NodeList.prototype,'length').get,an=O(W.MutationRecord.prototype,'addedNodes').get,"
    "ty=O(W.Event.prototype,'type').get,MO=W.MutationObserver,ob=MO.prototype.observe,"
    "tr=MO.prototype.takeRecords,ix=W.String.prototype.indexOf,sl=W.String.prototype.slice,"
    "at=O(P,'attributes').get,nn=O(W.NamedNodeMap.prototype,'length').get,"
    "it=W.NamedNodeMap.prototype.item,anm=O(W.Attr.prototype,'name').get,"
    "rn=P.removeAttributeNode,sn=P.setAttributeNode,lk=new W.WeakSet,dh=new W.WeakSet,"
    "ri=W.requestIdleCallback,st=W.setTimeout,"
    "Z=null,K=null,J=null,on=false,M,"
    "S='a[data-brezlin-href],area[data-brezlin-href],brezlin-reveal[data-brezlin-reveal],"
    "brezlin-decoy';"
    "function dg(t){return A(da.get,t,[])}function ds(t,s){A(da.set,t,[s])}"
    // Where the attribute named n stands among a's, or past the last.
    "function pos(a,n){var m=A(at,a,[]),i=0;"
    "while(i<A(nn,m,[])&&A(anm,A(it,m,[i]),[])!==n)i++;return i}"
    // Sets href at index i, so a link keeps the order it was written in (a
    // page may compare markup): the attributes from i on come off and go
    // back, the same Attr nodes, after it.
    "function put(a,i,h){var m=A(at,a,[]),w=null,e=null,r;"
    "while(i<A(nn,m,[])){r={r:A(it,m,[i]),n:null};A(rn,a,[r.r]);if(e)e.n=r;else w=r;e=r}"
    "A(sa,a,['href',h]);for(;w;w=w.n)A(sn,a,[w.r])}"
    // Joins text node n to b before it; an address remembered in n moves along.
    "function join(b,n){var o=dg(b).length,z;ds(b,dg(b)+dg(n));A(rc,A(pn,n,[]),[n]);"
    "for(z=Z;z;z=z.n)if(z.t===n){z.t=b;z.o+=o}}"
    "function text(e){return e&&A(nt,e,[])===3}"
    "function unwrap(e){var p=A(pn,e,[]),c;while((c=A(fc,e,[])))A(ib,p,[c,e]);A(rc,p,[e])}"
    // A decoy holding only its own text goes with it; one holding more (a
    // script re-rendered it) is unwrapped with every decoy inside it.
    "function undecoy(e){var p=A(pn,e,[]),c=A(fc,e,[]),b,n,l,i;if(!p||!A(ic,e,[]))return;"
    "for(b=p;b;b=A(pn,b,[]))if(A(wh,lk,[b]))A(wa,dh,[b]);"
    "if(c&&(!text(c)||A(xs,c,[])||!is(/^[0-9a-z,;:]{0,5}$/,dg(c)))){"
    "l=A(qe,e,['brezlin-decoy']);for(i=A(nl,l,[]);i--;)unwrap(l[i]);unwrap(e);return}"
    "b=A(ps,e,[]);n=A(xs,e,[]);A(rc,p,[e]);if(text(b)&&text(n))join(b,n)}"
    // An address in text: its element becomes the address, remembered.
    "function restore(w){var v=A(ga,w,['data-brezlin-reveal']),p=A(pn,w,[]),b,n,s,t,o=0;"
    "if(!p||v===null||!is(V,v))return;s=dec(v);b=A(ps,w,[]);n=A(xs,w,[]);"
    "Z={t:null,o:0,s:s,v:v,l:A(ga,w,['data-brezlin-label']),p:p,n:Z};A(rc,p,[w]);"
    "if(text(b)){o=dg(b).length;ds(b,dg(b)+s);t=b;if(text(n))join(b,n)}"
    "else if(text(n)){ds(n,s+dg(n));t=n}else{t=A(ct,D,[s]);A(ib,p,[t,n])}Z.t=t;Z.o=o}"
    // Passed by the parser: the element, or one around it, has a next sibling.
    "function passed(e){if(A(rs,D,[])!=='loading')return true;"
    "for(;e;e=A(pn,e,[]))if(A(xs,e,[]))return true;return false}"
    "function relink(a){var v=A(ga,a,['data-brezlin-href']),k=A(ln,a,[]),i,h;"
    "if(v===null||!is(V,v)||(k!=='a'&&k!=='area'))return;"
    "i=pos(a,'data-brezlin-href');A(ra,a,['data-brezlin-href']);h=dec(v);"
    // Kept as written: mailto: where the URL parser reads it so, with C0
    // controls and spaces before it and tabs and newlines anywhere.
    "if(!is(/^[\\x00- "
    "]*m[\\t\\n\\r]*a[\\t\\n\\r]*i[\\t\\n\\r]*l[\\t\\n\\r]*t[\\t\\n\\r]*o[\\t\\n\\r]*:/i,h)||"
    "A(ha,a,['href']))return;"
    "put(a,i,h);A(wa,lk,[a]);K={a:a,h:h,n:K}}"
    "function F(e){try{if(A(nu,e,[])!==H)return;var k=A(ln,e,[]);"
    "if(k==='brezlin-decoy')undecoy(e);"
    "else if(k==='brezlin-reveal'){if(passed(e))restore(e);else J={e:e,n:J}}"
    "else relink(e)}catch(x){}}"
    // Most added elements are none of ours and hold no element: a name and a
    // child are all they cost.
    "function each(r,q){var l,i,k;if(q){k=A(ln,r,[]);"
    "if(k==='a'||k==='area'||k==='brezlin-reveal'||k==='brezlin-decoy')F(r);"
    "if(!A(fe,r,[]))return}"
    "l=A(q?qe:qd,r,[S]);for(i=0;i<A(nl,l,[]);i++)F(l[i])}"
    // Each address gets its button, last first so the offsets before it hold.
    // A framework that rendered the text anew (Svelte sets an element's
    // text) left the address in another text node of the same parent.
    "function show(){var z=Z,k=K,d,o,p,w,r,c;Z=K=null;for(;z;z=z.n){try{"
    "if(!A(ic,z.t,[]))for(c=A(fc,z.p,[]);c;c=A(xs,c,[]))if(text(c)&&A(ix,dg(c),[z.s])>=0){z.t=c;"
    "break}"
    "if(!A(ic,z.t,[]))continue;d=dg(z.t);o=A(sl,d,[z.o,z.o+z.s.length])===z.s?z.o:A(ix,d,[z.s]);"
    "if(o<0)continue;p=A(pn,z.t,[]);r=A(sl,d,[o+z.s.length]);ds(z.t,A(sl,d,[0,o]));"
    "w=A(ce,D,['brezlin-reveal']);A(ib,p,[w,A(xs,z.t,[])]);"
    "if(r)A(ib,p,[A(ct,D,[r]),A(xs,w,[])]);box(w,z.v,z.l)}catch(x){}}"
    "for(;k;k=k.n)link(k.a,k.h)}"
    "function link(a,h){if(!once(a)||!A(ic,a,[]))return;try{"
    "var i=pos(a,'href'),f=null;A(ra,a,['href']);"
    "if(A(wh,dh,[a])){f=A(cf,D,[]);for(var n;(n=A(fc,a,[]));)A(ap,f,[n]);"
    "A(ap,a,[A(ct,D,[label(a,'')])])}"
    "A(sa,a,['role','button']);A(sa,a,['tabindex','0']);"
    "var go=function(e){if(!e.isTrusted)return;"
    "if(A(ty,e,[])==='keydown'){var y=A(ky,e,[]);if(y!=='Enter'&&y!==' ')return}"
    "A(pd,e,[]);A(rd,a,['click',go]);A(rd,a,['keydown',go]);A(ra,a,['role']);"
    "A(ra,a,['tabindex']);put(a,i,h);if(f){A(tc,a,['']);A(ap,a,[f])}"
    "A(fo,a,[{__proto__:null,preventScroll:true}])};"
    "A(ad,a,['click',go]);A(ad,a,['keydown',go])}catch(x){}}"
    "function rec(m){var w=J,i,j,l;J=null;for(i=0;i<m.length;i++){l=A(an,m[i],[]);"
    "for(j=0;j<A(nl,l,[]);j++)if(A(nt,l[j],[])===1)each(l[j],true)}"
    "for(;w;w=w.n)F(w.e);if(on)show()}"
    // A framework may still be hydrating at load (React schedules it in
    // tasks of its own): the buttons come once the page is idle.
    "function loaded(){A(rd,W,['load',loaded]);"
    "if(ri)A(ri,W,[idle,{__proto__:null,timeout:1000}]);else A(st,W,[idle,50])}"
    "function idle(){rec(A(tr,M,[]));on=true;show()}"
    "function ready(){if(A(rs,D,[])!=='loading'){A(rd,D,['readystatechange',ready]);"
    "rec(A(tr,M,[]))}}"
    // The observer's options inherit nothing.
    "M=new MO(rec);A(ob,M,[D,{__proto__:null,childList:true,subtree:true}]);each(D,false);"
    "if(A(rs,D,[])==='complete'){on=true;show()}"
    "else{A(ad,W,['load',loaded]);if(A(rs,D,[])==='loading')A(ad,D,['readystatechange',ready])}";

const std::string kRevealScript =
    "/* Shows the e-mail addresses brezlin protected when a person asks for one. */\n" +
    std::string(SettleScript()) + "(function(){" + std::string(kCommon) + std::string(kPageOnly) +
    "})();\n";

const std::string kInlineRevealScript = "<script>" + kRevealScript + "</script>";

// The focus ring stays visible whatever the page's own rules on buttons.
constexpr std::string_view kFocusRule =
    "brezlin-reveal>button:focus-visible{outline:2px solid!important;outline-offset:2px!important}";
static_assert(kFocusRule.starts_with(kRevealElement));

const std::string kInlineSetup =
    "<script>(function(){" + std::string(kCommon) +
    "var w=document.currentScript.previousElementSibling;"
    "box(w,A(ga,w,['data-brezlin-reveal']),A(ga,w,['data-brezlin-label']))})();"
    "document.currentScript.remove()"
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

std::string_view PageInlineRevealStylesheet() {
  // As PageInlineStylesheet(), with a line break first.
  static const std::string element = "<style>\n" + std::string(InlineRevealStylesheet().substr(7));
  return element;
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
