using System;
using System.Reflection;

[assembly: AssemblyTitle("QorPosSdk")]
[assembly: AssemblyDescription(".NET binding of libQOR_POS_SDK_CORE, the payment-terminal library")]
[assembly: CLSCompliant(true)]
